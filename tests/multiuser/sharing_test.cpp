// Several programs on one file: sharing modes, share slots, the update lock
// and the update counter, each side a real process.
#include <noldb3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "multiuser/lockbytes.h"
#include "platform/child.h"
#include "test_support.h"

namespace {

using nol::os::seam::Op;
using nol::test::Child;

class Sharing : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        nol::forget_system_version();
        file_ = path("shared.idx");
        IDXFILE h{};
        ASSERT_EQ(CCREATE(&h, file_.c_str()), 0);
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        nol::test::TempDir::TearDown();
    }
    int16_t open_shared(IDXFILE* h) { return BOPEN(h, file_.c_str(), 'S', 2, nullptr); }

    std::string file_;
    IDXFILE h_{};
};

TEST_F(Sharing, ExclusiveOpenWaitsForEveryOtherOpenerToClose) {
    for (char held : {'E', 'S'}) {
        SCOPED_TRACE(held);
        Child other([&](Child& me) {
            IDXFILE h{};
            me.say(BOPEN(&h, file_.c_str(), held, 2, nullptr) == 0);
            me.hear();
            me.say(MCLOSE(&h) == 0);
            me.hear();
        });
        ASSERT_EQ(other.hear(), 1);
        EXPECT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, nullptr), -1);
        if (held == 'E') {
            EXPECT_EQ(open_shared(&h_), -1) << "an exclusive holder bars shared opens";
        }
        EXPECT_NE(CHECKPSP(&h_), 'O');
        other.say(1);
        ASSERT_EQ(other.hear(), 1);
        EXPECT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, nullptr), 0);
        EXPECT_EQ(h_.openmode, 'E');
        ASSERT_EQ(MCLOSE(&h_), 0);
        other.say(1);
        EXPECT_EQ(other.finish(), 0);
    }
}

TEST_F(Sharing, OneHundredTwentyEightSlotsAcrossProcesses) {
    constexpr int kProcs = 4, kEach = 32;
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcs; ++p) {
        children.push_back(std::make_unique<Child>([&](Child& me) {
            std::vector<IDXFILE> handles(kEach);
            for (auto& h : handles) {
                std::memset(&h, 0, sizeof h);
                me.say(open_shared(&h) == 0 ? h.shrslot : 255);
            }
            me.hear();
        }));
        // One process at a time, so the slots come out in order.
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(children.back()->hear(), p * kEach + i);
    }
    EXPECT_EQ(open_shared(&h_), -1) << "the 129th shared opener";
    EXPECT_NE(CHECKPSP(&h_), 'O');
    EXPECT_EQ(h_.shrslot, -1);

    children[1]->kill();  // slots 32..63 come free
    ASSERT_EQ(open_shared(&h_), 0);
    EXPECT_EQ(h_.shrslot, 32);
    for (auto& c : children)
        if (c->started()) c->say(1);
}

TEST_F(Sharing, KilledOpenerFreesItsSlotAndSlotZeroIsTakenAgain) {
    Child other([&](Child& me) {
        IDXFILE h{};
        me.say(open_shared(&h) == 0 ? h.shrslot : 255);
        me.hear();  // killed while waiting here
    });
    ASSERT_EQ(other.hear(), 0);
    ASSERT_EQ(open_shared(&h_), 0);
    EXPECT_EQ(h_.shrslot, 1);
    EXPECT_EQ(TESTSHRBYTE(&h_, 0), 0) << "held by the other program";
    EXPECT_EQ(TESTSHRBYTE(&h_, 1), 0) << "one's own slot counts as held";
    EXPECT_EQ(TESTSHRBYTE(&h_, 2), -1);
    other.kill();
    EXPECT_EQ(TESTSHRBYTE(&h_, 0), -1);
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(open_shared(&h_), 0);
    EXPECT_EQ(h_.shrslot, 0);
}

TEST_F(Sharing, ReadBracketWaitsForTheUpdateLockThenTimesOut) {
    ASSERT_EQ(open_shared(&h_), 0);  // before the writer takes the lock
    Child writer([&](Child& me) {
        IDXFILE h{};
        me.say(open_shared(&h) == 0 && STRTWRIT(&h) == 0);
        me.hear();
        me.say(ENDWRIT(&h) == 0);
        me.hear();
    });
    ASSERT_EQ(writer.hear(), 1);

    nol::os::seam::set_clock(0xFFFFF000u, 250);  // wraps during the wait
    EXPECT_EQ(STRTREAD(&h_), -1);
    uint32_t after = nol::os::tick_count();
    EXPECT_GE(static_cast<int32_t>(after - 0xFFFFF000u), 10000) << "gave up before 10 s";
    EXPECT_LT(static_cast<int32_t>(after - 0xFFFFF000u), 11000);
    EXPECT_EQ(h_.readnest, 0);
    EXPECT_EQ(h_.lockstate, 'U');

    // An opener that cannot get the lock either falls back to an exclusive
    // open, which the other program's open bars.
    IDXFILE late{};
    EXPECT_EQ(open_shared(&late), KR_SHAREDOPEN);
    EXPECT_NE(CHECKPSP(&late), 'O');

    writer.say(1);
    ASSERT_EQ(writer.hear(), 1);
    EXPECT_EQ(STRTREAD(&h_), 0);
    EXPECT_EQ(ENDREAD(&h_), 0);
    writer.say(1);
    EXPECT_EQ(writer.finish(), 0);
}

// A change by one program raises the counter; the other's next bracket
// drops its cached nodes and marks its positions stale. A read changes
// nothing and keeps everybody's cache.
TEST_F(Sharing, UpdateCounterTellsOtherProgramsOfChanges) {
    ASSERT_EQ(open_shared(&h_), 0);
    NODEBUF mine{};
    auto counter = [&] { return UPDREAD(&h_); };
    auto cached_read = [&] {  // true when node 0 came from the cache
        int64_t before = nol::os::seam::calls(Op::Read);
        EXPECT_EQ(STRTREAD(&h_), 0);
        int64_t inside = nol::os::seam::calls(Op::Read);
        EXPECT_EQ(NODEREAD(&h_, &mine, 0), 0);
        bool hit = nol::os::seam::calls(Op::Read) == inside;
        EXPECT_EQ(ENDREAD(&h_), 0);
        (void)before;
        return hit;
    };
    cached_read();
    ASSERT_TRUE(cached_read()) << "a second read uses the cache";
    FPUTUPDKEYINFO(&h_, 3, 0);
    const int32_t start = counter();

    Child other([&](Child& me) {
        IDXFILE h{};
        NODEBUF node{};
        bool ok = open_shared(&h) == 0;
        me.hear();
        ok = ok && STRTREAD(&h) == 0 && NODEREAD(&h, &node, 0) == 0 && ENDREAD(&h) == 0;
        me.say(ok);
        me.hear();
        ok = STRTWRIT(&h) == 0 && NODEREAD(&h, &node, 0) == 0 && NODEWRTE(&h, &node, 0) == 0 &&
             ENDWRIT(&h) == 0;
        me.say(ok);
        me.hear();
        me.say(MCLOSE(&h) == 0);
    });

    other.say(1);
    ASSERT_EQ(other.hear(), 1) << "the other program's read";
    EXPECT_EQ(counter(), start) << "a read changes nothing";
    EXPECT_TRUE(cached_read());
    EXPECT_EQ(FGETUPDKEYINFO(&h_, 3), 0);

    other.say(1);
    ASSERT_EQ(other.hear(), 1) << "the other program's change";
    EXPECT_EQ(counter(), start + 1);
    EXPECT_FALSE(cached_read()) << "stale nodes are dropped";
    EXPECT_EQ(FGETUPDKEYINFO(&h_, 3), 1) << "positions are marked stale";
    EXPECT_EQ(h_.lastupd, start + 1);
    EXPECT_TRUE(cached_read());

    other.say(1);
    EXPECT_EQ(other.hear(), 1);
    EXPECT_EQ(other.finish(), 0);
}

// A walk in the caller's read brackets: a step inside a bracket whose
// validation found another program's change starts from the saved key, as
// a step in a bracket of its own does.
TEST_F(Sharing, AStepAfterAnotherProgramsChangeStartsFromTheSavedKey) {
    ASSERT_EQ(open_shared(&h_), 0);
    char key[8];
    for (const char* k : {"a", "c", "e", "g"}) ASSERT_EQ(CUNQADD(&h_, 1, k, 0, k, 2), 0);
    Child other([&](Child& me) {
        IDXFILE h{};
        bool ok = open_shared(&h) == 0;
        me.hear();
        ok = ok && CDELETE(&h, 1, "e", 0) == 0 && CUNQADD(&h, 1, "d", 0, "d", 2) == 0;
        me.say(ok && MCLOSE(&h) == 0);
    });
    ASSERT_EQ(STRTREAD(&h_), 0);
    ASSERT_EQ(CFIND(&h_, 1, "a", 0, key, sizeof key), 0);
    ASSERT_EQ(CNEXT(&h_, 1, key, sizeof key), 0);
    EXPECT_STREQ(key, "c");
    ASSERT_EQ(ENDREAD(&h_), 0);
    other.say(1);
    ASSERT_EQ(other.hear(), 1);
    ASSERT_EQ(STRTREAD(&h_), 0);
    ASSERT_EQ(CNEXT(&h_, 1, key, sizeof key), 0);
    EXPECT_STREQ(key, "d") << "the entry after c now";
    ASSERT_EQ(CNEXT(&h_, 1, key, sizeof key), 0);
    EXPECT_STREQ(key, "g");
    ASSERT_EQ(ENDREAD(&h_), 0);
    EXPECT_EQ(other.finish(), 0);
}

// On a local disk the counter check and the node reads of a shared file
// come from a mapping of the file. Another program's change is still seen
// by the next call, and a file that another program cuts short (its header,
// or its nodes inside a page or at a page's start) gives the calls after it
// the statuses that reading it gives on a network drive, where there is no
// mapping: never a signal.
TEST_F(Sharing, MappedReadsSeeChangesAndCutsAsReadsDo) {
    char key[16];
    auto key_of = [&key](int i) {
        std::snprintf(key, sizeof key, "k%04d", i);
        return key;
    };
    for (int64_t cut : {int64_t{0}, int64_t{700}, int64_t{5000}, int64_t{12 * 1024 + 300}, int64_t{16384}}) {
        SCOPED_TRACE(cut);
        std::vector<std::vector<int16_t>> seen;
        for (bool remote : {false, true}) {
            SCOPED_TRACE(remote ? "network drive" : "local disk");
            std::remove(file_.c_str());
            ASSERT_EQ(CCREATE(&h_, file_.c_str()), 0);
            ASSERT_EQ(CSETFILE(&h_, 0), 0);
            for (int i = 0; i < 3000; ++i) ASSERT_EQ(CUNQADD(&h_, 1, key_of(i), 0, "d", 1), 0);
            ASSERT_EQ(MCLOSE(&h_), 0);
            nol::os::seam::set_remote(remote);
            ASSERT_EQ(open_shared(&h_), 0);
            char data[4];
            ASSERT_EQ(CFIND(&h_, 1, key_of(1), 0, data, 4), 0);
            const uint64_t length = std::filesystem::file_size(file_);
            ASSERT_GT(length, 6 * 4096u);
            if (remote) {
                EXPECT_FALSE(nol::test::mapped_here(file_));
            } else {
                EXPECT_GE(nol::test::mapped_bytes(file_), length) << "the file mapped whole";
            }
            Child other([&](Child& me) {
                IDXFILE h{};
                bool ok = open_shared(&h) == 0 && CUNQADD(&h, 1, "new", 0, "n", 1) == 0 && MCLOSE(&h) == 0;
                me.say(ok);
                me.hear();
                me.say(::truncate(file_.c_str(), cut) == 0);
            });
            ASSERT_EQ(other.hear(), 1);
            EXPECT_EQ(CFIND(&h_, 1, "new", 0, data, 4), 0) << "the other program's add";
            other.say(1);
            ASSERT_EQ(other.hear(), 1);
            std::vector<int16_t> statuses;
            statuses.push_back(CFIND(&h_, 1, key_of(2), 0, data, 4));
            statuses.push_back(CGETCNT(&h_) < 0 ? int16_t{-1} : int16_t{0});
            int16_t walked = 0, rc = CFIRST(&h_, 1, data, 4);
            for (; rc == 0 && walked < 4000; rc = CNEXT(&h_, 1, data, 4)) ++walked;
            statuses.push_back(walked);
            statuses.push_back(rc);
            statuses.push_back(CUNQADD(&h_, 1, "late", 0, "l", 1));
            statuses.push_back(MCLOSE(&h_));
            seen.push_back(statuses);
            EXPECT_EQ(other.finish(), 0);
            nol::os::seam::clear_remote();
        }
        EXPECT_EQ(seen[0], seen[1]);
        if (cut < 1024) {
            EXPECT_NE(seen[0][0], 0) << "a file without its header is no index";
        }
    }
}

}  // namespace
