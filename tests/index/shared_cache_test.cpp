// A shared handle's cache across other programs' commits: validation drops
// the whole cache, and the handle's next call sees every change.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index_fixture.h"
#include "platform/child.h"
#include "platform/seam.h"
#include "storage/layout.h"
#include "storage/nodecache.h"

namespace index_test {
namespace {

namespace seam = nol::os::seam;
using nol::test::Child;

// The file holds the even numbers below kSpan; others change ranges of it.
constexpr int kSpan = 1200;

std::string key(int n) {
    char k[16];
    std::snprintf(k, sizeof k, "k%05d", n);
    return k;
}

class SharedCache : public IndexFile {
protected:
    void SetUp() override {
        IndexFile::SetUp();
        ASSERT_EQ(MCLOSE(&h_), 0);
        model_.clear();
        // Room for every node of the file, so that nothing leaves the
        // cache but what validation drops.
        ASSERT_EQ(KRBUFNUML(4000), 0);
        std::remove(file_.c_str());
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'S', 1, kKeys), 0);
        ASSERT_EQ(STRTWRIT(&h_), 0);
        for (int n = 0; n < kSpan; n += 2) ASSERT_EQ(put(&h_, n, 0), 0);
        ASSERT_EQ(ENDWRIT(&h_), 0);
        ASSERT_NO_FATAL_FAILURE(expect_sees(model_));
        ASSERT_GT(cached(), 20);
    }
    // A commit of h_'s own after the other programs opened (each open
    // checkpoints the journal), so that h_ holds the file as it stands.
    void commit_own(int n) { ASSERT_EQ(put(&h_, kSpan + n, 0), 0); }
    void TearDown() override {
        IndexFile::TearDown();
        KRBUFNUM(10);
    }

    int16_t put(IDXFILE* h, int n, int round) {
        model_[key(n)] = data_of(n + round, 40);
        return add(h, kStr, key(n), n, model_[key(n)]);
    }

    // Program `round`'s change of keys [from, to) in one bracket: a key
    // beside every old one (so every leaf there changes, and some split),
    // or its data replaced, and every tenth old key deleted; or, to
    // `replace`, the data of every old key replaced (no node but those
    // the handle holds changes). Applied to `model` too, or only there
    // without a handle.
    static int16_t change(IDXFILE* h, int from, int to, int round, std::map<std::string, Bytes>* model,
                          bool replace = false) {
        if (h != nullptr && STRTWRIT(h) != 0) return -1;
        int16_t rc = 0;
        for (int n = from; n < to && rc == 0; ++n) {
            if (replace) {
                if (n % 2 == 1) continue;
                (*model)[key(n)] = data_of(n + round, 40);
                if (h != nullptr) rc = CCHANGE(h, kStr, key(n).c_str(), n, (*model)[key(n)].data(), 40);
            } else if (n % 2 == 1) {
                (*model)[key(n)] = data_of(n + round, 40);
                if (h != nullptr) rc = CSAVE(h, kStr, key(n).c_str(), n, (*model)[key(n)].data(), 40);
            } else if (n % 20 == 0) {
                model->erase(key(n));
                if (h != nullptr && (rc = CDELETE(h, kStr, key(n).c_str(), n)) == KR_NOTFOUND) rc = 0;
            }
        }
        if (h != nullptr && ENDWRIT(h) != 0 && rc == 0) rc = -1;
        return rc;
    }
    // A child that opens the file and says 1, then on hearing back makes
    // each change of `work`, closes if told, says 1 when all went well,
    // and keeps the file open until told (its close checkpoints).
    std::function<void(Child&)> other(std::vector<std::pair<int, int>> work, int round, bool journal,
                                      bool close, bool replace) {
        return [this, work, round, journal, close, replace](Child& me) {
            IDXFILE h{};
            std::map<std::string, Bytes> scratch;
            if (open(&h, 'S') != 0 || (!journal && CSETJRNL(&h, 0) != 0)) me.say(0);
            me.say(1);
            me.hear();
            for (auto [from, to] : work)
                if (change(&h, from, to, round, &scratch, replace) != 0) me.say(0);
            if (close && MCLOSE(&h) != 0) me.say(0);
            me.say(1);
            me.hear();
        };
    }
    void others_did(const std::vector<std::pair<int, int>>& work, int round, bool replace = false) {
        for (auto [from, to] : work) change(nullptr, from, to, round, &model_, replace);
    }

    // Buffers holding a node of h_, after a bracket's validation.
    int cached() {
        EXPECT_EQ(STRTREAD(&h_), 0);
        int n = 0;
        for (const KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext) n += b->bcbowner == &h_;
        EXPECT_EQ(ENDREAD(&h_), 0);
        return n;
    }

    // h_ walks exactly `model`, finds each of its keys with its data, and
    // the tree is sound.
    void expect_sees(const std::map<std::string, Bytes>& model) {
        auto next = model.begin();
        int16_t rc = CFIRST(&h_, kStr, buf_, sizeof buf_);
        for (; rc == 0 && next != model.end(); rc = CNEXT(&h_, kStr, buf_, sizeof buf_), ++next)
            if (key_of(h_) != next->first || got(h_) != next->second) break;
        EXPECT_TRUE(rc == KR_NOTFOUND && next == model.end())
            << "the walk meets " << (rc == 0 ? key_of(h_) : "the end") << " where "
            << (next == model.end() ? "the end" : next->first) << " is due";
        for (const auto& [k, data] : model) {
            ASSERT_EQ(CFIND(&h_, kStr, k.c_str(), std::stoi(k.substr(1)), buf_, sizeof buf_), 0) << k;
            ASSERT_TRUE(got(h_) == data) << k;
        }
        EXPECT_EQ(item_count(&h_), static_cast<int64_t>(model.size()));
    }

    std::map<std::string, Bytes> model_;
};

struct Others {
    const char* what;
    // The programs, one after another; each keeps the file open.
    std::vector<std::vector<std::pair<int, int>>> work;
    std::vector<bool> journal;  // by program
    std::vector<bool> close;    // by program: closes once done
    bool replace = false;       // data replaced in place (change())
};

TEST_F(SharedCache, TheNextCallSeesEveryChangeOfOtherPrograms) {
    const Others cases[] = {
        {"one program, two commits", {{{0, 300}, {300, 600}}}, {true}, {false}},
        {"two programs in turn", {{{0, 400}}, {{200, 600}}}, {true, true}, {false, false}},
        {"data replaced in place", {{{0, 200}}, {{400, 600}}}, {true, true}, {false, false}, true},
        {"a checkpoint between (a close)", {{{0, 600}}, {{600, kSpan}}}, {true, true}, {true, false}},
        {"a program without the journal", {{{0, kSpan}}}, {false}, {false}},
        {"a journaled commit after one without", {{{0, 600}}, {{600, kSpan}}}, {false, true},
         {false, false}},
    };
    for (const Others& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::vector<std::unique_ptr<Child>> programs;
        for (size_t p = 0; p < c.work.size(); ++p) {
            const int round = static_cast<int>(p) + 1;
            programs.push_back(
                std::make_unique<Child>(other(c.work[p], round, c.journal[p], c.close[p], c.replace)));
            ASSERT_EQ(programs.back()->hear(), 1);
        }
        ASSERT_NO_FATAL_FAILURE(commit_own(0));
        ASSERT_GT(cached(), 0);
        for (size_t p = 0; p < c.work.size(); ++p) {
            programs[p]->say(1);
            ASSERT_EQ(programs[p]->hear(), 1);
            others_did(c.work[p], static_cast<int>(p) + 1, c.replace);
        }
        EXPECT_EQ(cached(), 0) << "another program's commit drops the whole cache";
        expect_sees(model_);
        for (auto& p : programs) p->say(1);
    }
}

// A writer killed anywhere in its commit: its change is in the file whole
// or not at all, and the handle that held the old nodes sees which.
TEST_F(SharedCache, AWriterKilledInItsCommitLeavesNoStaleNode) {
    for (int nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(nth);
        TearDown();
        SetUp();
        Child writer([this, nth](Child& me) {
            IDXFILE h{};
            std::map<std::string, Bytes> scratch;
            if (open(&h, 'S') != 0) me.say(0);
            me.say(1);
            me.hear();
            if (change(&h, 0, 600, 1, &scratch) != 0) me.say(0);
            me.say(1);
            me.hear();
            seam::fail_nth(seam::Op::Write, nth, seam::Fault::Crash);
            change(&h, 600, kSpan, 1, &scratch);
            me.say(2);
            me.hear();
        });
        ASSERT_EQ(writer.hear(), 1);
        ASSERT_NO_FATAL_FAILURE(commit_own(0));
        writer.say(1);
        ASSERT_EQ(writer.hear(), 1);
        others_did({{0, 600}}, 1);
        // h_ holds the nodes the killed commit goes on to change.
        ASSERT_NO_FATAL_FAILURE(expect_sees(model_));
        const std::map<std::string, Bytes> without = model_;
        others_did({{600, kSpan}}, 1);
        writer.say(1);
        const bool finished = writer.hear() == 2;
        writer.kill();
        // Whether the commit was made durable before the kill.
        const bool in_file = CFIND(&h_, kStr, key(601).c_str(), 601, buf_, sizeof buf_) == 0;
        EXPECT_TRUE(in_file || !finished);
        expect_sees(in_file ? model_ : without);
    }
}

// A commit of h_'s that fails leaves h_ knowing the file's counter only
// where the commit, or the one that puts its change back, went: the next
// program's commit must be seen, though it raises the counter to the one a
// failed header of h_ held.
TEST_F(SharedCache, AFailedCommitDoesNotHideTheNextProgramsCommit) {
    struct Case {
        const char* what;
        int nth, count;  // the writes failed: a commit writes the disk-update
                         // word, the journal, the node, the header, the end
        bool lands;      // the change is durable, and the next lock-taker lays it
    };
    const Case cases[] = {
        {"the disk-update word", 1, 1, false},
        {"the journal's append", 2, 1, false},
        {"the node, then the commit that puts it back", 3, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Child writer([this](Child& me) {
            IDXFILE h{};
            if (open(&h, 'S') != 0) me.say(0);
            me.say(1);
            me.hear();
            me.say(CDELETE(&h, kStr, key(0).c_str(), 0) == 0 ? 1 : 0);
            me.hear();
        });
        ASSERT_EQ(writer.hear(), 1);
        ASSERT_NO_FATAL_FAILURE(commit_own(0));
        seam::fail_nth(seam::Op::Write, c.nth, seam::Fault::Fail, c.count);
        EXPECT_NE(put(&h_, kSpan + 1, 0), 0);
        seam::reset();
        if (!c.lands) model_.erase(key(kSpan + 1));
        writer.say(1);
        ASSERT_EQ(writer.hear(), 1);
        model_.erase(key(0));
        expect_sees(model_);
        writer.say(1);
    }
}

}  // namespace
}  // namespace index_test
