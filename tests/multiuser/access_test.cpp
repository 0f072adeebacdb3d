// Access brackets: nesting and the update lock, the marker words, the
// deferred status, and the three ways of committing a file.
#include <noldb3.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "multiuser/lockbytes.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

using nol::os::seam::Fault;
using nol::os::seam::Op;

uint16_t word_at(const std::string& file, size_t off) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    return b.size() < off + 2 ? 0xFFFF : static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}

class Brackets : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        nol::forget_system_version();
        file_ = path("b.idx");
        ASSERT_EQ(CCREATE(&h_, file_.c_str()), 0);
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
    void TearDown() override {
        for (IDXFILE* h : {&h_, &other_})
            if (CHECKPSP(h) == 'O') MCLOSE(h);
        nol::forget_system_version();
        nol::test::TempDir::TearDown();
    }
    void open(IDXFILE* h, char mode) { ASSERT_EQ(BOPEN(h, file_.c_str(), mode, 2, nullptr), 0); }
    // Whether anybody holds the update lock, as a second opener sees it.
    bool update_lock_held() { return TSTLOCKBYTE(&other_, KR_UPDLOCKBYTE) != 0; }

    std::string file_;
    IDXFILE h_{}, other_{};
};

// A shared write is on its way to the disk before the update lock is let
// go, with or without a cache: on a network file system a write still in
// the client is invisible to the program that takes the lock next.
TEST_F(Brackets, SharedWriteIsSyncedBeforeTheLockIsLetGoWithoutCacheToo) {
    for (int16_t buffers : {10, 0}) {
        SCOPED_TRACE(buffers);
        ASSERT_EQ(KRBUFNUM(buffers), 0);
        open(&h_, 'S');
        ASSERT_EQ(STRTWRIT(&h_), 0);
        ASSERT_EQ(CUNQADD(&h_, 1, "key", 1, "data", 4), 0);
        const int64_t syncs = nol::os::seam::calls(Op::Sync);
        ASSERT_EQ(ENDWRIT(&h_), 0);
        EXPECT_GT(nol::os::seam::calls(Op::Sync), syncs);
        ASSERT_EQ(CDELETE(&h_, 1, "key", 1), 0);
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
    ASSERT_EQ(KRBUFNUM(10), 0);
}

TEST_F(Brackets, NestedBracketsReleaseTheLockAtTheOutermostEnd) {
    open(&h_, 'S');
    open(&other_, 'S');
    ASSERT_EQ(STRTREAD(&h_), 0);
    EXPECT_TRUE(update_lock_held());
    ASSERT_EQ(STRTWRIT(&h_), 0);
    ASSERT_EQ(ENDWRIT(&h_), 0);
    EXPECT_TRUE(update_lock_held()) << "the read bracket is still open";
    EXPECT_EQ(h_.lockstate, 'L');
    ASSERT_EQ(ENDREAD(&h_), 0);
    EXPECT_FALSE(update_lock_held());
    EXPECT_EQ(h_.lockstate, 'U');
    EXPECT_EQ(h_.readnest, 0);
    EXPECT_EQ(h_.writenest, 0);
}

// Bulk work on a shared file: calls inside one outer bracket take no lock,
// read no counter and sync nothing of their own; the bracket pays for all
// of them once.
TEST_F(Brackets, CallsInsideAnOuterBracketShareItsLockCheckAndSync) {
    open(&h_, 'S');
    open(&other_, 'S');
    constexpr int kCalls = 40;
    char key[8];
    auto key_of = [&key](int i) {
        std::snprintf(key, sizeof key, "k%03d", i);
        return key;
    };
    nol::os::seam::reset();
    for (int i = 0; i < kCalls; ++i) ASSERT_EQ(CUNQADD(&h_, 1, key_of(i), 0, "d", 1), 0);
    const int64_t single_syncs = nol::os::seam::calls(Op::Sync);
    EXPECT_GE(single_syncs, kCalls) << "every write call on its own syncs";

    nol::os::seam::reset();
    ASSERT_EQ(STRTWRIT(&h_), 0);
    for (int i = kCalls; i < 2 * kCalls; ++i) ASSERT_EQ(CUNQADD(&h_, 1, key_of(i), 0, "d", 1), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Sync), 0) << "nothing synced before the bracket ends";
    EXPECT_EQ(nol::os::seam::calls(Op::Lock), 1) << "the update lock, taken once";
    ASSERT_EQ(ENDWRIT(&h_), 0);
    EXPECT_LE(nol::os::seam::calls(Op::Sync), 2) << "one sync, and the commit of the grown file";
    EXPECT_EQ(nol::os::seam::calls(Op::Lock), 1);
    EXPECT_FALSE(update_lock_held());

    nol::os::seam::reset();
    ASSERT_EQ(STRTREAD(&h_), 0);
    const int64_t reads = nol::os::seam::calls(Op::Read);
    char data[4];
    for (int i = 0; i < 2 * kCalls; ++i) ASSERT_EQ(CFIND(&h_, 1, key_of(i), 0, data, 4), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Read), reads) << "no counter check inside the bracket";
    ASSERT_EQ(ENDREAD(&h_), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Lock), 1);
    EXPECT_FALSE(update_lock_held());
}

// The lock byte's steps leave the file where a seek to the byte leaves it,
// so a caller's own read after a shared call starts there.
TEST_F(Brackets, ASharedCallLeavesThePositionAtTheUpdateLockByte) {
    open(&h_, 'S');
    ASSERT_EQ(CUNQADD(&h_, 1, "key", 1, "data", 4), 0);
    const std::function<int16_t()> calls[] = {
        [&] { return CGETCNT(&h_); },
        [&] { return CFIND(&h_, 1, "key", 1, nullptr, 0); },
        [&] { return CSETCNT(&h_, 5); },
    };
    for (const auto& call : calls) {
        ASSERT_EQ(FILESEEK(&h_, 0, 0, 0), 0);
        ASSERT_EQ(call(), 0);
        EXPECT_EQ(nol::os::seek(h_.fd, 0, nol::os::Whence::Current), KR_UPDLOCKBYTE);
    }
}

TEST_F(Brackets, ExclusiveBracketsLockNothing) {
    open(&h_, 'E');
    nol::os::seam::reset();
    ASSERT_EQ(STRTREAD(&h_), 0);
    ASSERT_EQ(STRTWRIT(&h_), 0);
    ASSERT_EQ(ENDWRIT(&h_), 0);
    ASSERT_EQ(ENDREAD(&h_), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Lock), 0);
    EXPECT_EQ(nol::os::seam::calls(Op::Write), 0) << "mode 3 only flushes";
}

TEST_F(Brackets, DeferredStatusIsReportedAtTheEndAndStatusIsKept) {
    for (char mode : {'E', 'S'}) {
        open(&h_, mode);
        ASSERT_EQ(STRTWRIT(&h_), 0);
        h_.pendstatus = KR_NOMEMORY;
        h_.status = 7;
        EXPECT_EQ(ENDWRIT(&h_), KR_NOMEMORY) << mode;
        EXPECT_EQ(h_.status, 7) << "the caller's status survives the bracket";
        ASSERT_EQ(STRTWRIT(&h_), 0);
        EXPECT_EQ(h_.pendstatus, 0) << "cleared by the next outermost bracket";
        ASSERT_EQ(ENDWRIT(&h_), 0);
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
}

TEST_F(Brackets, ModeFourFramesTheWriteWithTheMarkerWord) {
    open(&h_, 'S');
    ASSERT_EQ(CSETJRNL(&h_, 0), 0);  // a journal makes the bracket whole instead
    h_.filemode = 4;
    ASSERT_EQ(STRTWRIT(&h_), 0);
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), KR_MARKVALUE);
    ASSERT_EQ(ENDWRIT(&h_), 0);
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), 0);

    nol::os::seam::fail_nth(Op::Seek, 1, Fault::Fail);
    EXPECT_EQ(STRTWRIT(&h_), KR_WRITEFAIL);
    EXPECT_EQ(h_.writenest, 0) << "a bracket that could not begin counts nothing";
}

// Commits on older systems go through the disk-update word and either a
// duplicate handle or, on network drives, a close and reopen; afterwards
// the opener still holds its share slot.
TEST_F(Brackets, CommitOnOlderSystemsKeepsTheShareSlot) {
    struct Case {
        const char* what;
        nol::os::Version version;
        bool remote;
    };
    for (Case c : {Case{"direct commit", {7, 10}, false}, Case{"duplicate and close", {3, 20}, false},
                   Case{"close and reopen", {3, 20}, true}}) {
        SCOPED_TRACE(c.what);
        nol::os::seam::set_version(c.version);
        nol::forget_system_version();
        open(&h_, 'S');
        open(&other_, 'S');
        if (c.remote) nol::os::seam::set_remote(true);
        ASSERT_EQ(STRTWRIT(&h_), 0);
        h_.grown = 1;  // a grown file is committed when the bracket ends
        ASSERT_EQ(ENDWRIT(&h_), 0);
        EXPECT_EQ(h_.grown, 0);
        EXPECT_GE(h_.fd, 0);
        EXPECT_EQ(word_at(file_, KR_DISKMARK), 0);
        EXPECT_EQ(TESTSHRBYTE(&other_, h_.shrslot), 0) << "slot still held";
        EXPECT_EQ(STRTREAD(&h_), 0) << "the handle still works";
        EXPECT_EQ(ENDREAD(&h_), 0);
        nol::os::seam::clear_remote();
        ASSERT_EQ(MCLOSE(&other_), 0);
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
}

// A mode-4 write bracket that cannot get the update lock must not leave
// the write-in-progress word set, or no program could open the file again.
TEST_F(Brackets, WriteThatNeverBeganClearsItsMarkerWord) {
    open(&h_, 'S');
    open(&other_, 'S');
    ASSERT_EQ(STRTWRIT(&other_), 0);  // holds the update lock
    h_.filemode = 4;
    nol::os::seam::set_clock(1000, 500);
    EXPECT_EQ(STRTWRIT(&h_), -1);
    nol::os::seam::use_real_clock();
    EXPECT_EQ(h_.writenest, 0);
    EXPECT_EQ(word_at(file_, KR_WRITEMARK), 0);
    ASSERT_EQ(ENDWRIT(&other_), 0);
}

}  // namespace
