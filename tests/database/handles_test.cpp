// Database files: create, open and close with the application identifier,
// the lock check and the retries of a busy open.
#include <noldb3.h>

#include <functional>
#include <utility>
#include <vector>

#include "database_fixture.h"
#include "platform/child.h"

namespace database_test {
namespace {

namespace seam = nol::os::seam;
using seam::Op;

// The identifier travels in two forms: the caller gives it in the machine's order, the file keeps
// it in its own. For this file 0x01020304 ends up as 04 03 02 01 at custom bytes 506..509 and
// 0x0506 as 06 05 at 510..511.
TEST_F(Database, CreateStoresTheIdentifierInFileOrderAndOpenChecksIt) {
    uint8_t custom[512];
    identifier_block(custom);
    // A copy from before the call shows whether the create converted the identifier in the
    // caller's own buffer instead of in a copy.
    const std::vector<uint8_t> given(custom, custom + 512);
    ASSERT_EQ(DBCREATE(ctx_, &db_, recbuf_, sizeof recbuf_, file_.c_str(), DBF_RETRY, custom), 1);
    EXPECT_EQ(std::vector<uint8_t>(custom, custom + 512), given) << "the caller's block is kept";
    EXPECT_EQ(db_.dbstatus, 0);
    EXPECT_EQ(db_.dbflags, DBF_RETRY);
    EXPECT_EQ(db_.dbctx, ctx_);
    EXPECT_EQ(db_.dbfile.openmode, 'S');
    EXPECT_EQ(db_.dbfile.dbmode, 1);
    EXPECT_EQ(db_.dbfile.recreuse, 0);
    EXPECT_EQ(db_.dbfile.filemode, 0);
    for (int16_t k = 1; k <= 31; ++k) EXPECT_NE(db_.dbfile.cursor[k], nullptr) << k;
    ASSERT_EQ(DBCLOSE(&db_), 1);

    const std::vector<uint8_t> bytes = nol::test::read_file(file_);
    ASSERT_GE(bytes.size(), 512u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 506, bytes.begin() + 512),
              (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0x06, 0x05}))
        << "low byte first";

    EXPECT_EQ(create(), 0);
    EXPECT_EQ(db_.dbstatus, KR_EXISTS);

    // One case for each half of the identifier, so that matching just one of them is not enough.
    // The pair 0, 0 is compared like any other here, while DBREBUILD takes it as a request to skip
    // the check.
    struct Case {
        int32_t id32;
        int16_t id16;
    } wrong[] = {{kId32 + 1, kId16}, {kId32, kId16 + 1}, {0, 0}};
    for (const Case& c : wrong) {
        EXPECT_EQ(open(&db_, 0, c.id32, c.id16), 0);
        EXPECT_EQ(db_.dbstatus, KR_APPID);
        EXPECT_NE(CHECKPSP(&db_.dbfile), 'O') << "left closed";
    }
    ASSERT_EQ(open(&db_, DBF_EXCL), 1);
    EXPECT_EQ(db_.dbfile.openmode, 'E');
    // The open adds DBF_NOTTS to the caller's flags when it finds no transaction tracking, so
    // dbflags can differ from what was passed.
    EXPECT_EQ(db_.dbflags, DBF_EXCL | DBF_NOTTS) << "no transaction tracking here";
    EXPECT_EQ(db_.dbfile.recreuse, 0);
    EXPECT_EQ(DBCLOSE(&db_), 1);
    EXPECT_EQ(DBCLOSE(&db_), 0);
    EXPECT_EQ(db_.dbstatus, KR_NOTOPEN);
}

// The identifier is read in the file's own byte order, whichever it is.
TEST_F(Database, OpenReadsTheIdentifierInTheFilesByteOrder) {
    struct Case {
        int16_t byteorder;
        uint8_t stored[6];  // custom bytes 506..511
    } cases[] = {
        {1, {0x04, 0x03, 0x02, 0x01, 0x06, 0x05}},
        {2, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byteorder);
        IDXFILE h;
        // _DBCREATE takes the byte order as an argument, which DBCREATE does not, and CSETCUST
        // stores the prepared bytes as they are.
        ASSERT_EQ(_DBCREATE(&h, file_.c_str(), recbuf_, sizeof recbuf_, 'E', c.byteorder,
                                   nullptr),
                  0);
        uint8_t custom[512] = {};
        std::memcpy(custom + 506, c.stored, 6);
        ASSERT_EQ(CSETCUST(&h, custom, 512), 0);
        ASSERT_EQ(DMCLOSE(&h), 0);
        EXPECT_EQ(open(&db_, 0), 1) << db_.dbstatus;
        DBCLOSE(&db_);
        // The same identifier with its bytes reversed. A little-endian machine that read the
        // second file without converting would get just these values and accept them.
        EXPECT_EQ(open(&db_, 0, 0x04030201, 0x0605), 0);
        EXPECT_EQ(db_.dbstatus, KR_APPID);
        nol::os::remove_file(file_.c_str());
    }
}

TEST_F(Database, OpenTakesTransactionsOnlyForFilesTheServerTracks) {
    ASSERT_EQ(create(), 1);
    ASSERT_EQ(DBCLOSE(&db_), 1);
    // The server has to be in place before DBINIT, because ttsavail is settled there; the context
    // from SetUp was made without it and is replaced.
    seam::set_netware(true);
    DBDONE(&ctx_);
    ASSERT_EQ(DBINIT(&ctx_), 1);
    ASSERT_EQ(ctx_->ttsavail, 1);

    ASSERT_EQ(open(&db_, 0), 1);
    EXPECT_EQ(db_.dbflags, DBF_NOTTS) << "the file is not transactional";
    ASSERT_EQ(DBCLOSE(&db_), 1);

    ASSERT_EQ(NOVELLSETATTRIBUTES(file_.c_str(), 1, 1, 0, 0), 0);
    seam::clear_net_requests();
    ASSERT_EQ(open(&db_, 0), 1);
    EXPECT_EQ(db_.dbflags, 0);
    const auto asked = seam::net_requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().op, seam::NetOp::DefaultConnection) << "thresholds first";
    EXPECT_EQ(asked.back(), seam::NetRequest(seam::NetOp::GetAttributes, 0, file_));
    ASSERT_EQ(DBCLOSE(&db_), 1);

    seam::clear_net_requests();
    ASSERT_EQ(open(&db_, DBF_NOTTS), 1);
    // A caller that passes DBF_NOTTS has already decided the matter, so the open must not spend a
    // request on the file's attributes.
    for (const auto& r : seam::net_requests()) EXPECT_NE(r.op, seam::NetOp::GetAttributes);
}

// Lock calls that the data-file layer makes before the lock check runs.
int64_t lock_calls_of(const std::function<void()>& step) {
    // The seam's counter runs on, so the difference is taken. A result of 3 means that a fault
    // armed with number 4 strikes the first lock call after the step.
    const int64_t before = seam::calls(Op::Lock);
    step();
    return seam::calls(Op::Lock) - before;
}

// Number of bytes from KR_SHAREBYTE0 through 1151, both ends included, hence the + 1. As the last
// argument of fail_nth it refuses that many lock calls in a row, one for each byte of the range.
constexpr int kProbeBytes = 1151 - KR_SHAREBYTE0 + 1;

TEST_F(Database, LockCheckRefusesFilesWhoseLocksFail) {
    for (int16_t mode : {int16_t{0}, int16_t{DBF_EXCL}}) {
        SCOPED_TRACE(mode);
        const char m = mode ? 'E' : 'S';
        IDXFILE probe;
        const std::string other = path("probe.db");
        // The probe goes through the lower layer alone in the same mode, which gives the number of
        // lock calls before the check starts. Refusing one of those earlier calls would fail the
        // create for another reason than the check.
        const int64_t before_check = lock_calls_of([&] {
            ASSERT_EQ(_DBCREATE(&probe, other.c_str(), recbuf_, sizeof recbuf_, m, 1, nullptr), 0);
        });
        DMCLOSE(&probe);
        // This fault is not switched off before the second create, which has to succeed, so the
        // refused check must use up the whole run of failures.
        seam::fail_nth(Op::Lock, static_cast<int>(before_check) + 1, seam::Fault::Fail, kProbeBytes);
        EXPECT_EQ(create(mode | DBF_LOCKCHK), 0);
        EXPECT_EQ(db_.dbstatus, KR_LOCKCHECK);
        EXPECT_FALSE(nol::os::file_exists(file_.c_str())) << "the new file is deleted";

        // With working locks the check passes; then the open's check fails.
        ASSERT_EQ(create(mode | DBF_LOCKCHK), 1) << db_.dbstatus;
        ASSERT_EQ(DBCLOSE(&db_), 1);
        const int64_t open_calls = lock_calls_of([&] {
            ASSERT_EQ(_DBOPEN(&probe, file_.c_str(), recbuf_, sizeof recbuf_, m, 2, nullptr), 0);
        });
        DMCLOSE(&probe);
        seam::fail_nth(Op::Lock, static_cast<int>(open_calls) + 1, seam::Fault::Fail, kProbeBytes);
        EXPECT_EQ(open(&db_, mode | DBF_LOCKCHK), 0);
        EXPECT_EQ(db_.dbstatus, KR_LOCKCHECK);
        EXPECT_NE(CHECKPSP(&db_.dbfile), 'O');
        EXPECT_TRUE(nol::os::file_exists(file_.c_str())) << "an existing file stays";
        // Number 0 disarms the fault; the same file then has to open, which shows that the refusal
        // did it no harm.
        seam::fail_nth(Op::Lock, 0);
        ASSERT_EQ(open(&db_, mode | DBF_LOCKCHK), 1);
        ASSERT_EQ(DBCLOSE(&db_), 1);
        nol::os::remove_file(file_.c_str());
        nol::os::remove_file(other.c_str());
    }
}

// A create or open that fails once the file is open leaves it closed, even
// when the close is refused too: every lock from a chosen point on fails,
// counted on a probe file of the same shape.
TEST_F(Database, AFailureAfterTheFileIsOpenLeavesItClosedEvenWhenTheCloseIsRefused) {
    uint8_t custom[512];
    identifier_block(custom);
    // custom_done picks the first lock to fail: the one for the custom area when false, the one
    // for the close after it when true. In the last case the mismatch is found before the refused
    // close, and its KR_APPID must not be overwritten by the close's failure.
    struct Case {
        const char* what;
        bool create;
        bool custom_done;  // the custom area was written or read before locks fail
        int32_t id32;
        int16_t status;
    } cases[] = {
        {"create, custom area busy", true, false, kId32, KR_BUSY},
        {"create, close after the custom area busy", true, true, kId32, KR_BUSY},
        {"open, custom area busy", false, false, kId32, KR_BUSY},
        {"open, wrong identifier", false, true, kId32 + 1, KR_APPID},
    };
    const std::string name = path("busy.db"), other = path("probe.db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.create) {
            for (const std::string& n : {name, other}) {
                ASSERT_EQ(DBCREATE(ctx_, &db_, recbuf_, sizeof recbuf_, n.c_str(), 0, custom), 1);
                ASSERT_EQ(DBCLOSE(&db_), 1);
            }
        }
        IDXFILE probe;
        uint8_t area[512];
        const char* o = other.c_str();
        const int64_t before = lock_calls_of([&] {
            ASSERT_EQ(c.create ? _DBCREATE(&probe, o, recbuf_, sizeof recbuf_, 'S', 1, nullptr)
                               : _DBOPEN(&probe, o, recbuf_, sizeof recbuf_, 'S', 2, nullptr),
                      0);
            // Repeating the custom area step on the probe moves the count past its locks, so the
            // faults begin with the close.
            if (c.custom_done) {
                ASSERT_EQ(c.create ? CSETCUST(&probe, custom, 512) : CGETCUST(&probe, area, 512), 0);
            }
        });
        ASSERT_EQ(DMCLOSE(&probe), 0);

        seam::set_clock(1000, 250);  // the update lock's wait runs out
        seam::fail_nth(Op::Lock, static_cast<int>(before) + 1, seam::Fault::Fail, 1000000);
        const int16_t got =
            c.create ? DBCREATE(ctx_, &db_, recbuf_, sizeof recbuf_, name.c_str(), 0, custom)
                     : DBOPEN(ctx_, &db_, recbuf_, sizeof recbuf_, name.c_str(), 0, c.id32, kId16);
        seam::fail_nth(Op::Lock, 0);
        seam::use_real_clock();
        EXPECT_EQ(got, 0);
        EXPECT_EQ(db_.dbstatus, c.status);
        EXPECT_NE(CHECKPSP(&db_.dbfile), 'O');
        // An exclusive open succeeds just when no handle or share lock is left over, which
        // CHECKPSP on the structure alone could not tell.
        ASSERT_EQ(BOPEN(&probe, name.c_str(), 'E', 2, nullptr), 0) << "nobody holds the file";
        ASSERT_EQ(MCLOSE(&probe), 0);
        nol::os::remove_file(name.c_str());
        nol::os::remove_file(other.c_str());
    }
}

// Another program that opens the database shared and holds its update
// lock until told (1), then lets it go and says so (2).
class UpdateLockHolder {
public:
    explicit UpdateLockHolder(const std::string& file)
        : child_([file](nol::test::Child& c) {
              IDXFILE h;
              if (BOPEN(&h, file.c_str(), 'S', 2, nullptr) != 0) ::_exit(1);
              if (LOCKBYTE(&h, KR_UPDLOCKBYTE) != 0) ::_exit(2);
              c.say(1);
              if (c.hear() != 1) ::_exit(0);
              // After releasing the lock the child keeps the file open shared until finish(), so a
              // waiting call gets through because of the lock, not because the other program has
              // gone.
              UNLOCKBYTE(&h, KR_UPDLOCKBYTE);
              c.say(2);
              c.hear();
              MCLOSE(&h);
          }) {}
    bool holding() { return child_.hear() == 1; }
    // Waits for the child's 2, so the lock is free when this returns. Without that the caller's
    // next attempt could still find it held.
    void let_go() {
        child_.say(1);
        child_.hear();
    }
    int finish() { return child_.finish(); }

private:
    nol::test::Child child_;
};

TEST_F(Database, BusyOpenIsRetriedOnlyWithRetryAndUntilFifteenSeconds) {
    ASSERT_EQ(create(), 1);
    ASSERT_EQ(DBCLOSE(&db_), 1);
    UpdateLockHolder other(file_);
    ASSERT_TRUE(other.holding());
    seam::set_clock(1000, 250);  // the update lock's own wait runs out too

    EXPECT_EQ(open(&db_, 0), 0);
    EXPECT_EQ(db_.dbstatus, KR_SHAREDOPEN);
    EXPECT_EQ(seam::calls(Op::Pause), 0) << "tried once";

    uint32_t start = nol::os::tick_count();
    EXPECT_EQ(open(&db_, DBF_RETRY), 0);
    EXPECT_EQ(db_.dbstatus, KR_SHAREDOPEN);
    EXPECT_GE(nol::os::tick_count() - start, nol::kRetryMs);
    EXPECT_GT(seam::calls(Op::Pause), 0);
    EXPECT_NE(CHECKPSP(&db_.dbfile), 'O');

    // Let go while the open waits between two attempts: the next one opens.
    seam::on_pause([&](uint32_t) {
        // The hook removes itself first: let_go() waits for an answer, and the child gives it
        // once.
        seam::on_pause(nullptr);
        other.let_go();
    });
    start = nol::os::tick_count();
    EXPECT_EQ(open(&db_, DBF_RETRY), 1) << db_.dbstatus;
    EXPECT_LT(nol::os::tick_count() - start, nol::kRetryMs);
    EXPECT_EQ(DBCLOSE(&db_), 1);
    EXPECT_EQ(other.finish(), 0);
}

// Calls on a file that another program keeps busy: tried once without
// DBF_RETRY (the lock's phase aside), for fifteen seconds with it, and
// through once the other program lets go. A refused close leaves the
// database open.
TEST_F(Database, BusyRecordCallsAndCloseAreRetriedOnlyWithRetry) {
    create_and_open(0);
    add("anna", "berlin", 1);
    // The record is added and found before the other program takes the lock, because even a read
    // is refused from then on.
    ASSERT_EQ(DBRECORDFIND(&db_, kName, "anna", 1), 1);
    UpdateLockHolder other(file_);
    ASSERT_TRUE(other.holding());
    seam::set_clock(1000, 250);

    const std::pair<const char*, std::function<int16_t()>> calls[] = {
        {"read", [&] { return DBRECORDREAD(&db_, c_.list); }},
        {"lock", [&] { return DBRECORDLOCK(&db_); }},
        {"close", [&] { return DBCLOSE(&db_); }},
    };
    for (const auto& [what, call] : calls) {
        for (int16_t flags : {int16_t{0}, int16_t{DBF_RETRY}}) {
            SCOPED_TRACE(testing::Message() << what << " " << flags);
            // The flags are looked up in the handle at each call, so retrying can be turned on and
            // off while the database is open.
            db_.dbflags = flags;
            const uint32_t start = nol::os::tick_count();
            EXPECT_EQ(call(), 0);
            EXPECT_EQ(db_.dbstatus, KR_BUSY);
            const uint32_t waited = nol::os::tick_count() - start;
            if (flags) {
                EXPECT_GE(waited, nol::kRetryMs);
            } else {
                EXPECT_LT(waited, nol::kRetryMs);
            }
            EXPECT_EQ(CHECKPSP(&db_.dbfile), 'O');
        }
    }
    seam::on_pause([&](uint32_t) {
        seam::on_pause(nullptr);
        other.let_go();
    });
    // dbflags still holds DBF_RETRY from the loop's last round, which is what lets this read go on
    // trying until the hook has released the lock.
    EXPECT_EQ(DBRECORDREAD(&db_, c_.list), 1) << db_.dbstatus;
    EXPECT_STREQ(c_.name, "anna");
    EXPECT_EQ(DBCLOSE(&db_), 1);
    EXPECT_EQ(other.finish(), 0);
}

}  // namespace
}  // namespace database_test
