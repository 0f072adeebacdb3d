// Transaction nesting against the network double, the thresholds, server
// file attributes and the test of a local file's byte locks.
#include <noldb3.h>

#include <cstring>
#include <vector>

#include "database/context.h"
#include "database/network.h"
#include "multiuser/lockbytes.h"
#include "platform/child.h"
#include "test_support.h"

namespace nol::os::seam {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// NetRequest; failed comparisons of request lists then print readable entries instead of raw
// bytes.
inline void PrintTo(const NetRequest& r, std::ostream* os) {
    *os << "{" << static_cast<int>(r.op) << ", " << r.value << ", \"" << r.name << "\"}";
}
}  // namespace nol::os::seam

namespace {

namespace seam = nol::os::seam;
using seam::NetOp;
using seam::NetRequest;
using seam::Op;

// A database handle on a plain index file, opened as the database layer
// opens it, with a context block; the network double is in.
class Transactions : public nol::test::TempDir {
protected:
    // The network double goes in before DBINIT so that the context is set up with it present. The
    // request log is cleared afterwards, which leaves each test with only the requests its own
    // calls make.
    void SetUp() override {
        TempDir::SetUp();
        seam::set_netware(true);
        ASSERT_EQ(DBINIT(&ctx_), 1);
        seam::clear_net_requests();
        std::memset(&db_, 0, sizeof db_);
        db_.dbctx = ctx_;
        file_ = path("t.db");
    }
    // A test may have closed the file itself or never opened one, so the handle's state is checked
    // first. The context is released only after the file is closed.
    void TearDown() override {
        if (CHECKPSP(&db_.dbfile) == 'O') MCLOSE(&db_.dbfile);
        DBDONE(&ctx_);
        TempDir::TearDown();
    }
    // Creates the file anew in the given mode and empties the request log again, so that creating
    // it adds nothing to what a test compares.
    void open(char mode) {
        ASSERT_EQ(BCREATE(&db_.dbfile, file_.c_str(), mode, 1, nullptr), 0);
        ASSERT_EQ(CSETFILE(&db_.dbfile, 0), 0);
        seam::clear_net_requests();
    }
    // Adds a key that stays in the cache until a flush.
    void change(int n) {
        // The key is one letter and one digit, so n must be 0 to 9, and a given n can be added
        // only once per file because the add is unique.
        char key[8] = {'k', static_cast<char>('0' + n), 0};
        ASSERT_EQ(CUNQADD(&db_.dbfile, 1, key, n, nullptr, 0), 0);
    }

    DBCONTEXT* ctx_ = nullptr;
    DBHANDLE db_;
    std::string file_;
};

TEST_F(Transactions, NestedBracketsMeetTheNetworkOnceAndAnInnerFailureAborts) {
    open('E');
    DBTRANSACTIONBEGIN(&db_);
    DBTRANSACTIONBEGIN(&db_);
    change(1);
    // The added key is still only in the cache, so the write count shows exactly when a flush
    // happens.
    const int64_t writes = seam::calls(Op::Write);
    // Status 0 reports failure. At this inner level it only lowers the nesting from 2 to 1 and
    // dooms the whole bracket; nothing is sent yet.
    DBTRANSACTIONEND(&db_, 0);
    EXPECT_EQ(seam::calls(Op::Write), writes) << "no flush at an inner end";
    EXPECT_EQ(ctx_->ttsnest, 1);
    // This end reports success, yet the request sent is an abort, because the inner failure is
    // remembered until the outermost end.
    DBTRANSACTIONEND(&db_, 1);
    EXPECT_GT(seam::calls(Op::Write), writes) << "the outermost end flushes first";
    EXPECT_EQ(seam::net_requests(),
              (std::vector<NetRequest>{{NetOp::TtsBegin}, {NetOp::TtsAbort}}));
    EXPECT_EQ(ctx_->ttsnest, 0);

    // A new outermost bracket starts undoomed.
    seam::clear_net_requests();
    DBTRANSACTIONBEGIN(&db_);
    DBTRANSACTIONEND(&db_, 1);
    EXPECT_EQ(seam::net_requests(), (std::vector<NetRequest>{{NetOp::TtsBegin}, {NetOp::TtsEnd}}));
    EXPECT_EQ(nol::current_context(), ctx_);
    EXPECT_EQ(ctx_->ctxorder[0], 1) << "the file's byte-order marker";
}

TEST_F(Transactions, OnlyCountingWithoutTrackingOrWhenOptedOut) {
    open('E');
    db_.dbflags = DBF_NOTTS;
    DBTRANSACTIONBEGIN(&db_);
    change(1);
    const int64_t writes = seam::calls(Op::Write);
    DBTRANSACTIONEND(&db_, 1);
    EXPECT_EQ(seam::calls(Op::Write), writes) << "no flush";
    EXPECT_EQ(ctx_->ttsnest, 0);

    db_.dbflags = 0;
    // Tracking is now missing from the context instead of being declined by the handle. Even a
    // failed end sends no abort, since its begin sent nothing.
    ctx_->ttsavail = 0;
    DBTRANSACTIONBEGIN(&db_);
    DBTRANSACTIONEND(&db_, 0);
    EXPECT_TRUE(seam::net_requests().empty());
    EXPECT_EQ(ctx_->ttsnest, 0);
}

TEST_F(Transactions, AnEndWithoutABeginLeavesMinusOne) {
    open('E');
    // The count is not held at 0. The next begin therefore raises it from -1 to 0 rather than to
    // 1, and is not treated as outermost.
    DBTRANSACTIONEND(&db_, 1);
    EXPECT_EQ(ctx_->ttsnest, -1);
    DBTRANSACTIONBEGIN(&db_);
    EXPECT_EQ(ctx_->ttsnest, 0);
    EXPECT_TRUE(seam::net_requests().empty()) << "the begin was not outermost";
    // A null handle must be accepted by both calls; returning at all is the check.
    DBTRANSACTIONBEGIN(nullptr);
    DBTRANSACTIONEND(nullptr, 1);
}

TEST_F(Transactions, ThresholdsOnEveryConnectionThenTheDefaultAgain) {
    nol::NWTTSTHRESH();
    // Expected are 18 requests in this order: one for the default connection, a select and a
    // threshold setting for each of connections 1 to 8, and a final select that puts connection 1
    // back.
    std::vector<NetRequest> want{{NetOp::DefaultConnection}};
    for (int c = 1; c <= 8; ++c) {
        want.emplace_back(NetOp::PreferredConnection, c);
        want.emplace_back(NetOp::TtsThresholds, 0xFFFF);
    }
    want.emplace_back(NetOp::PreferredConnection, 1);
    EXPECT_EQ(seam::net_requests(), want);
}

TEST_F(Transactions, ServerFileAttributes) {
    EXPECT_EQ(NOVELLSETATTRIBUTES(path("missing").c_str(), 1, 1, 1, 1), -1);
    EXPECT_TRUE(seam::net_requests().empty()) << "nothing asked of a missing file";

    open('E');
    // The attributes are set by file name on a closed file; TearDown then finds nothing to close.
    MCLOSE(&db_.dbfile);
    const char* name = file_.c_str();
    // Starts with read-only, one audit bit and the low bits 0x0F set, so that the call has
    // something to clear and something to keep.
    ASSERT_EQ(nol::os::set_attributes(name, KA_READONLY), 0);
    ASSERT_EQ(nol::os::set_extended_attributes(name, 0x0F | NET_READAUDIT), 0);
    EXPECT_EQ(NOVELLSETATTRIBUTES(name, 1, 1, 0, 0), 0);
    EXPECT_EQ(nol::os::get_extended_attributes(name), 0x0F | NET_TRANSACTIONAL)
        << "audit bits cleared, other bits kept";
    EXPECT_EQ(nol::os::get_attributes(name), 0) << "read-only cleared";
    // The flags replace the earlier ones rather than adding to them: the transactional bit set by
    // the previous call is gone afterwards, while 0x0F stays.
    EXPECT_EQ(NOVELLSETATTRIBUTES(name, 0, 0, 1, 1), 0);
    EXPECT_EQ(nol::os::get_extended_attributes(name),
              0x0F | NET_INDEXED | NET_READAUDIT | NET_WRITEAUDIT);

    seam::set_netware(false);
    EXPECT_NE(NOVELLSETATTRIBUTES(name, 1, 1, 0, 0), 0) << "no server to set them on";
}

class LockCheck : public Transactions {};

TEST_F(LockCheck, LocalFilesWithWorkingLocksPassAndTheProbeLeavesNoByteHeld) {
    for (char mode : {'E', 'S'}) {
        SCOPED_TRACE(mode);
        open(mode);
        // An offset other than 0 shows that the probe leaves the file position where it was.
        ASSERT_EQ(nol::os::seek(db_.dbfile.fd, 123, nol::os::Whence::Start), 123);
        EXPECT_EQ(nol::DBCHKLOCKING(&db_), 0);
        EXPECT_EQ(nol::os::seek(db_.dbfile.fd, 0, nol::os::Whence::Current), 123);
        for (int32_t b = KR_SHAREBYTE0 + 1; b <= 1151; ++b)
            ASSERT_FALSE(nol::os::holds_byte(db_.dbfile.fd, b)) << b;
        MCLOSE(&db_.dbfile);
        // Removed so that the next mode starts by creating the file again.
        nol::os::remove_file(file_.c_str());
    }
}

TEST_F(LockCheck, FailingLocksOnlyCountOnLocalDisksOfSharingSystems) {
    open('S');
    // Another program holds the first free share bytes: the probe goes on.
    nol::test::Child other([&](nol::test::Child& c) {
        // The child reports only after its open succeeded and keeps the file open until told to go
        // on, so its share bytes are held during all the probes below.
        IDXFILE h;
        if (BOPEN(&h, file_.c_str(), 'S', 2, nullptr) != 0) ::_exit(1);
        c.say(1);
        c.hear();
        MCLOSE(&h);
    });
    ASSERT_EQ(other.hear(), 1);
    EXPECT_EQ(nol::DBCHKLOCKING(&db_), 0);

    // The count covers every byte from KR_SHAREBYTE0 to 1151 inclusive, so no attempt in that
    // range is left to succeed.
    seam::fail_nth(Op::Lock, 1, seam::Fault::Fail, 1151 - KR_SHAREBYTE0 + 1);
    EXPECT_EQ(nol::DBCHKLOCKING(&db_), 1) << "no byte could be locked";

    struct Case {
        // Each case has one reason to ignore failing locks: a remote file on version 7.10, or a
        // local file on version 3.0.
        bool remote;
        nol::os::Version version;
    } cases[] = {{true, {7, 10}}, {false, {3, 0}}};
    for (const Case& c : cases) {
        seam::set_remote(c.remote);
        seam::set_version(c.version);
        // The system version is remembered once looked up, so it must be forgotten for the one
        // just set to take effect.
        nol::forget_system_version();
        seam::fail_nth(Op::Lock, 1, seam::Fault::Fail, 1000);
        EXPECT_EQ(nol::DBCHKLOCKING(&db_), 0);
        // Drops the faults not used up, which would otherwise hit later locks.
        seam::fail_nth(Op::Lock, 0);
    }
    // The real drive and version answers come back before the child is released and the file is
    // closed.
    seam::clear_remote();
    seam::clear_version();
    nol::forget_system_version();
    other.say(2);
    EXPECT_EQ(other.finish(), 0);
}

}  // namespace
