// The journal beside an index file: the switch, whose journal is laid onto
// which file, and a shared writer killed inside its commit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "btree/structure_check.h"
#include "index_fixture.h"
#include "platform/child.h"
#include "platform/seam.h"
#include "storage/journal.h"
#include "storage/journaled.h"

namespace index_test {
namespace {

namespace seam = nol::os::seam;
using nol::test::Child;

uint16_t word_at(const std::string& file, long at) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(at);
    unsigned char b[2] = {};
    in.read(reinterpret_cast<char*>(b), 2);
    return static_cast<uint16_t>(b[0] | b[1] << 8);
}

void poke_word(const std::string& file, long at, uint16_t value) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f.put(static_cast<char>(value & 0xFF));
    f.put(static_cast<char>(value >> 8));
}

bool exists(const std::string& name) { return std::filesystem::exists(name); }

void copy(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

class Journaled : public IndexFile {
protected:
    std::string journal(const std::string& file) const { return nol::journal::name_for(file); }
    bool finds(IDXFILE* h, const std::string& key, int32_t rc) {
        return CFIND(h, kStr, key.c_str(), rc, buf_, sizeof buf_) == 0;
    }
    // A new shared file of 12 items, h_ open on it.
    void fresh_shared_file() {
        std::remove(file_.c_str());
        std::remove(journal(file_).c_str());
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'S', 1, kKeys), 0);
        for (int i = 0; i < 12; ++i) ASSERT_EQ(add("k" + std::to_string(i), i, data_of(i, 900)), 0);
    }
    // A child that opens the file shared, says 1, and on hearing back adds
    // an item with its nth write a crash; it says 2 when the add returned 0.
    std::function<void(Child&)> writer_killed_at(int nth) {
        return [this, nth](Child& me) {
            IDXFILE h{};
            if (open(&h, 'S') != 0) me.say(0);
            me.say(1);
            me.hear();
            seam::fail_nth(seam::Op::Write, nth, seam::Fault::Crash);
            // A split of a full leaf: several nodes and the header.
            me.say(add(&h, kStr, "k5", 99, data_of(99, 1900)) == 0 ? 2 : 3);
            me.hear();
        };
    }
};

TEST_F(Journaled, OffWritesTheFileWholeAndLeavesNoJournal) {
    ASSERT_TRUE(exists(journal(file_))) << "made by the open";
    ASSERT_EQ(CSETFILE(&h_, 0), 0);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(add("k" + std::to_string(i), i, data_of(i, 300)), 0);
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), 0) << "mode 0 commits at the flush";

    ASSERT_EQ(STRTWRIT(&h_), 0);
    EXPECT_EQ(CSETJRNL(&h_, 0), KR_BADARG) << "not inside a bracket";
    ASSERT_EQ(ENDWRIT(&h_), 0);
    ASSERT_EQ(CSETJRNL(&h_, 0), 0);
    EXPECT_FALSE(exists(journal(file_)));
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), 0);
    ASSERT_EQ(CSETFILE(&h_, 3), 0);
    ASSERT_EQ(add("late", 1, data_of(1, 10)), 0);
    EXPECT_FALSE(exists(journal(file_))) << "written as without a journal";
    reopen('E');
    EXPECT_EQ(item_count(&h_), 41);

    ASSERT_EQ(CSETJRNL(&h_, 0), 0);
    ASSERT_EQ(CSETJRNL(&h_, 1), 0);
    ASSERT_TRUE(exists(journal(file_)));
    ASSERT_EQ(add("again", 1, data_of(2, 10)), 0);
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), KR_MARKVALUE) << "a live journal bars other programs";
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), 0) << "the close checkpoints";
}

TEST_F(Journaled, ADeferredCloseLeavesNoJournalAsLongAsTheFile) {
    ASSERT_EQ(CSETFILE(&h_, 0), 0);
    // About 8 MB of nodes, all committed by the close.
    for (int i = 0; i < 4000; ++i)
        ASSERT_EQ(add("k" + std::to_string(i), i, data_of(i, 1900)), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_GT(std::filesystem::file_size(file_), uintmax_t{6} << 20);
    EXPECT_EQ(std::filesystem::file_size(journal(file_)), nol::journal::kHeaderLen);
    reopen('E');
    EXPECT_EQ(item_count(&h_), 4000);
}

TEST_F(Journaled, ADeferredPeriodEndsInACommitOnceItHoldsTooManyNodes) {
    // A small cache writes back nearly every node it changes; the journal
    // gathers those images until the period ends, which it must do before
    // they reach 16 MiB rather than at the flush.
    ASSERT_EQ(CSETFILE(&h_, 0), 0);
    auto header = [&] {
        std::string bytes(KR_HDRLEN, '\0');
        std::ifstream(file_, std::ios::binary).read(bytes.data(), KR_HDRLEN);
        return bytes;
    };
    const auto before = header();
    int added = 0;
    for (; added < 12000 && header() == before; ++added)
        ASSERT_EQ(add("k" + std::to_string(added), added, data_of(added, 1900)), 0);
    EXPECT_LT(added, 12000) << "no commit before the flush";
    ASSERT_EQ(MCLOSE(&h_), 0);
    reopen('E');
    EXPECT_EQ(item_count(&h_), added);
}

// A copy of the pair as a crash leaves it (the file before a commit, the
// journal after it) opens with the commit laid; the journal beside a file
// made alike, or a file that a program without the journal marked cut
// off, is not laid.
TEST_F(Journaled, ACrashsCommitsReachOnlyTheirOwnFile) {
    ASSERT_EQ(add("first", 1, data_of(1, 100)), 0);
    const std::string before = path("before.idx");
    copy(file_, before);
    ASSERT_EQ(add("second", 2, data_of(2, 1500)), 0);
    copy(journal(file_), journal(before));

    const std::string other = path("other.idx");
    IDXFILE o{};
    ASSERT_EQ(BCREATE(&o, other.c_str(), 'E', 1, kKeys), 0);
    ASSERT_EQ(add(&o, kStr, "first", 1, data_of(1, 100)), 0);
    ASSERT_EQ(MCLOSE(&o), 0);
    copy(journal(file_), journal(other));
    ASSERT_EQ(MCLOSE(&h_), 0);

    IDXFILE b{};
    ASSERT_EQ(BOPEN(&b, before.c_str(), 'E', 2, kKeys), 0);
    EXPECT_TRUE(finds(&b, "second", 2));
    EXPECT_EQ(item_count(&b), 2);
    EXPECT_EQ(word_at(before, KR_WRITEMARK), 0);
    ASSERT_EQ(MCLOSE(&b), 0);

    ASSERT_EQ(BOPEN(&o, other.c_str(), 'E', 2, kKeys), 0);
    EXPECT_FALSE(finds(&o, "second", 2)) << "another file's journal";
    EXPECT_EQ(item_count(&o), 1);
    ASSERT_EQ(MCLOSE(&o), 0);

    copy(journal(file_), journal(other));
    poke_word(other, KR_WRITEMARK, KR_MARKVALUE);
    EXPECT_EQ(BOPEN(&o, other.c_str(), 'E', 2, kKeys), KR_INTERRUPTED);
}

// A shared writer killed at each write of an add: the other program's
// next call finds the file whole, with the add or without it, and its own
// add after that survives a reopen beside everything else.
TEST_F(Journaled, ASharedWriterKilledInItsCommitLeavesTheFileWhole) {
    ASSERT_EQ(MCLOSE(&h_), 0);
    for (int nth = 1; nth <= 10; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_NO_FATAL_FAILURE(fresh_shared_file());
        Child writer(writer_killed_at(nth));
        ASSERT_EQ(writer.hear(), 1);
        writer.say(1);
        const int said = writer.hear();  // -1: killed inside the add
        const bool added = finds(&h_, "k5", 99);
        if (said == 2) {
            EXPECT_TRUE(added);
        }
        EXPECT_EQ(item_count(&h_), added ? 13 : 12);
        ASSERT_EQ(add("mine", 1, data_of(7, 700)), 0);
        writer.kill();
        ASSERT_EQ(MCLOSE(&h_), 0);
        reopen('E');
        EXPECT_EQ(item_count(&h_), added ? 14 : 13);
        EXPECT_TRUE(finds(&h_, "mine", 1));
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
}

// Two programs on one shared file, one with its journal off: what that one
// writes directly must not be overwritten by the other's earlier commits
// when a crash leaves the pair (here: a copy of it between two calls).
TEST_F(Journaled, AWriterWithoutTheJournalIsNotUndoneByAReplay) {
    for (int i = 0; i < 40; ++i) ASSERT_EQ(add("k" + std::to_string(i + 10), i, data_of(i, 300)), 0);
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(open(&h_, 'S'), 0);
    IDXFILE b{};
    ASSERT_EQ(open(&b, 'S'), 0);
    ASSERT_EQ(CSETJRNL(&b, 0), 0);
    ASSERT_EQ(add("a1", 1, data_of(1, 300)), 0);           // first leaf, journaled
    ASSERT_EQ(add(&b, kStr, "a2", 2, data_of(2, 300)), 0);  // same leaf, written directly
    ASSERT_EQ(add("z1", 3, data_of(3, 300)), 0);           // last leaf, journaled
    const std::string crash = path("crash.idx");
    copy(file_, crash);
    if (exists(journal(file_))) copy(journal(file_), journal(crash));
    ASSERT_EQ(MCLOSE(&b), 0);

    IDXFILE c{};
    ASSERT_EQ(BOPEN(&c, crash.c_str(), 'E', 2, kKeys), 0);
    EXPECT_TRUE(finds(&c, "a1", 1));
    EXPECT_TRUE(finds(&c, "a2", 2));
    EXPECT_TRUE(finds(&c, "z1", 3));
    EXPECT_EQ(item_count(&c), 43);
    ASSERT_EQ(MCLOSE(&c), 0);
}

// A shared journal keeps its length, so programs learn where it ends from
// the hint each commit leaves in block 0. A hint that trails (as a writer
// that leaves none would leave it) must not make the next commit write
// over the ones after it: a crash that keeps only the journal still has
// every commit.
TEST_F(Journaled, EveryProgramFindsTheEndOfASharedJournalThatKeepsItsLength) {
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_NO_FATAL_FAILURE(fresh_shared_file());
    const auto length = std::filesystem::file_size(journal(file_));
    EXPECT_GE(length, uintmax_t(nol::journal::kGrowStep));
    auto hint = [&] { return word_at(file_, 1016) | uint32_t{word_at(file_, 1018)} << 16; };
    Child other([this](Child& me) {
        IDXFILE h{};
        if (open(&h, 'S') != 0) me.say(0);
        for (int round = 1; round <= 2; ++round) {
            me.say(add(&h, kStr, "c" + std::to_string(round), round, data_of(round, 500)) == 0 ? 1 : 2);
            me.hear();
        }
        me.say(MCLOSE(&h) == 0 ? 1 : 2);
    });
    ASSERT_EQ(other.hear(), 1);  // its open checkpointed the 12, then it added c1
    const std::string early = path("early.idx");
    copy(file_, early);  // the index file as a power cut after c1 may leave it
    ASSERT_EQ(add("p1", 1, data_of(1, 600)), 0);
    const uint32_t trailing = hint();
    EXPECT_GT(trailing, nol::journal::kHeaderLen);
    other.say(1);
    ASSERT_EQ(other.hear(), 1);
    EXPECT_GT(hint(), trailing);
    const uint16_t lo = static_cast<uint16_t>(trailing), hi = static_cast<uint16_t>(trailing >> 16);
    poke_word(file_, 1016, lo);
    poke_word(file_, 1018, hi);
    ASSERT_EQ(add("p2", 2, data_of(2, 600)), 0);
    EXPECT_TRUE(finds(&h_, "c2", 2)) << "another program's commit is seen by the next bracket";
    EXPECT_EQ(std::filesystem::file_size(journal(file_)), length) << "commits wrote into its length";

    nol::Journal j;
    j.reuse_space(true);
    ASSERT_EQ(j.open(journal(file_), false), 0);
    nol::journal::Replayed r;
    ASSERT_EQ(j.replay([](const nol::journal::Image&) { return int16_t{0}; }, &r), 0);
    EXPECT_EQ(r.commits, 4u) << "c1, p1, c2, p2";
    ASSERT_EQ(j.close(), 0);
    copy(journal(file_), journal(early));
    other.say(1);
    ASSERT_EQ(other.hear(), 1);
    ASSERT_EQ(MCLOSE(&h_), 0);

    IDXFILE c{};
    ASSERT_EQ(BOPEN(&c, early.c_str(), 'E', 2, kKeys), 0);
    for (const auto& [key, rc] : std::vector<std::pair<std::string, int32_t>>{
             {"c1", 1}, {"p1", 1}, {"c2", 2}, {"p2", 2}})
        EXPECT_TRUE(finds(&c, key, rc)) << key;
    EXPECT_EQ(item_count(&c), 16);
    ASSERT_EQ(MCLOSE(&c), 0);
}

// A commit whose journal sync failed returns a failure, but it may lie
// whole in the journal, where the next writer's scan takes it for a commit
// of the period: that writer must settle it first (as after a crash), not
// append behind it unstamped, or a power cut loses its acknowledged add.
TEST_F(Journaled, AFailedSharedCommitIsSettledBeforeTheNextOne) {
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_NO_FATAL_FAILURE(fresh_shared_file());
    Child other([this](Child& me) {
        IDXFILE h{};
        if (open(&h, 'S') != 0) me.say(0);
        seam::fail_nth(seam::Op::Sync, 1);  // the journal's sync of its commit
        me.say(add(&h, kStr, "k0a", 50, data_of(50, 10)) == 0 ? 2 : 1);
        me.hear();
    });
    ASSERT_EQ(other.hear(), 1) << "the add whose commit was not made durable fails";
    const std::string image = path("image.idx");
    copy(file_, image);
    ASSERT_EQ(add("k9a", 60, data_of(60, 10)), 0);
    EXPECT_FALSE(finds(&h_, "k0a", 50));
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), KR_MARKVALUE) << "the acknowledged commit stamps the file";
    // A power cut keeps the file as of the stamp's sync: none of the
    // commit's images, its stamp, and the word it was being applied under.
    for (long at = KR_WRITEMARK; at < KR_WRITEMARK + 6; at += 2) poke_word(image, at, word_at(file_, at));
    poke_word(image, KR_DISKMARK, nol::jnl::kApplying);
    copy(journal(file_), journal(image));
    other.say(1);
    ASSERT_EQ(MCLOSE(&h_), 0);

    IDXFILE c{};
    ASSERT_EQ(BOPEN(&c, image.c_str(), 'E', 2, kKeys), 0);
    EXPECT_TRUE(finds(&c, "k9a", 60)) << "an acknowledged add is lost";
    EXPECT_FALSE(finds(&c, "k0a", 50)) << "the failed add came back";
    EXPECT_EQ(item_count(&c), 13);
    ASSERT_EQ(MCLOSE(&c), 0);
}

// The same failure behind a commit of the period, and the failed program
// reads on before the next writer comes: it cannot reset its journal, so
// it must leave the commit to that writer rather than lay it and clear the
// stamp with the period's records still in the journal.
TEST_F(Journaled, AProgramWhoseJournalFailedLeavesTheCommitToTheNextWriter) {
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_NO_FATAL_FAILURE(fresh_shared_file());
    Child other([this](Child& me) {
        IDXFILE h{};
        if (open(&h, 'S') != 0) me.say(0);
        if (add(&h, kStr, "k0a", 50, data_of(50, 10)) != 0) me.say(0);
        seam::fail_nth(seam::Op::Sync, 1);
        if (add(&h, kStr, "k0b", 51, data_of(51, 10)) == 0) me.say(0);
        CFIND(&h, kStr, "k0a", 50, buf_, sizeof buf_);  // may fail: its handle is broken
        me.say(1);
        me.hear();
    });
    ASSERT_EQ(other.hear(), 1);
    ASSERT_EQ(add("k9a", 60, data_of(60, 10)), 0);
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), KR_MARKVALUE) << "the acknowledged commit stamps the file";
    // The failed add was whole in the journal: laid with its header or not at all.
    EXPECT_EQ(item_count(&h_), finds(&h_, "k0b", 51) ? 15 : 14);
    other.say(1);
    ASSERT_EQ(MCLOSE(&h_), 0);
}

// The same kill beside a program that only reads: it cannot lay the
// journal, so until a writer does it is refused (busy) rather than read a
// commit half in the file, and it leaves the update lock to that writer.
TEST_F(Journaled, AReaderBesideAKilledWriterReadsNoHalfCommit) {
    ASSERT_EQ(MCLOSE(&h_), 0);
    for (int nth = 1; nth <= 10; ++nth) {
        SCOPED_TRACE(nth);
        ASSERT_NO_FATAL_FAILURE(fresh_shared_file());
        ASSERT_EQ(MCLOSE(&h_), 0);
        ASSERT_EQ(open(&h_, 'S', 1), 0);
        Child writer(writer_killed_at(nth));
        ASSERT_EQ(writer.hear(), 1);
        writer.say(1);
        writer.hear();
        int16_t rc = CFIND(&h_, kStr, "k5", 99, buf_, sizeof buf_);
        writer.kill();
        if (rc == KR_BUSY) {
            IDXFILE w{};
            ASSERT_EQ(open(&w, 'S'), 0) << "the writer's open lays the journal";
            ASSERT_EQ(MCLOSE(&w), 0);
            rc = CFIND(&h_, kStr, "k5", 99, buf_, sizeof buf_);
        }
        EXPECT_EQ(item_count(&h_), rc == 0 ? 13 : 12);
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
}

}  // namespace
}  // namespace index_test
