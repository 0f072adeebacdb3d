// The record, lock, semaphore, count and unique-number calls, with other
// programs as forked processes on the same file.
#include <noldb3.h>

#include <map>
#include <vector>

#include "database_fixture.h"
#include "platform/child.h"

namespace database_test {
namespace {

namespace seam = nol::os::seam;
using seam::NetOp;

// The three records get the numbers 1, 2 and 3 in the order of the adds, which the tests rely on
// when they set or read a record number. The file is opened shared, with retries.
class RecordCalls : public Database {
protected:
    void SetUp() override {
        Database::SetUp();
        create_and_open(DBF_RETRY);
        add("anna", "berlin", 10);
        add("carl", "paris", 20);
        add("emma", "berlin", 30);
    }
    // Reads into a customer of its own and so leaves c_ alone, but the read can change dbstatus; a
    // status of interest has to be checked before this is called.
    std::string current_name() {
        Customer r;
        EXPECT_EQ(DBRECORDREAD(&db_, r.list), 1) << db_.dbstatus;
        return r.name;
    }
};

TEST_F(RecordCalls, FindInEveryModeAndSkip) {
    // With anna, carl and emma in the index the modes come out as 1 equal, 2 greater, 3 equal or
    // greater, 4 less, 5 equal or less. A neighbour found in place of the key shows in the status:
    // bert in mode 3 gives carl with 2, dora in mode 5 gives carl with 3.
    struct Case {
        const char* key;
        int16_t mode;
        int16_t result, status;
        const char* found;
    } cases[] = {
        {"carl", 1, 1, 0, "carl"},  {"bert", 1, 0, -1, nullptr}, {"carl", 2, 1, 0, "emma"},
        {"bert", 2, 1, 0, "carl"},  {"bert", 3, 1, 2, "carl"},   {"carl", 3, 1, 0, "carl"},
        {"zora", 3, 0, -1, nullptr}, {"carl", 4, 1, 0, "anna"},  {"carl", 5, 1, 0, "carl"},
        {"dora", 5, 1, 3, "carl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " mode " << c.mode);
        EXPECT_EQ(DBRECORDFIND(&db_, kName, c.key, c.mode), c.result);
        EXPECT_EQ(db_.dbstatus, c.status);
        if (c.found) {
            EXPECT_EQ(current_name(), c.found);
        } else {
            EXPECT_EQ(DBRECORDGET(&db_), -1);
        }
    }
    Customer r;
    EXPECT_EQ(DBRECORDFIND(&db_, kName, "bert", 1), 0);
    EXPECT_EQ(DBRECORDREAD(&db_, r.list), 0) << "a failed find leaves no current record";
    EXPECT_EQ(db_.dbstatus, KR_NOCURRENT);

    std::vector<std::string> walked;
    // Mode 3 starts at the first entry of the city index and mode 1 steps on until the end: berlin
    // holds anna and emma, paris carl. Mode 4 below goes to the last entry.
    for (int16_t mode = 3; DBRECORDSKIP(&db_, kCity, mode) == 1; mode = 1)
        walked.push_back(current_name());
    EXPECT_EQ(walked, (std::vector<std::string>{"anna", "emma", "carl"}));
    EXPECT_EQ(DBRECORDSKIP(&db_, kCity, 4), 1);
    EXPECT_EQ(current_name(), "carl");
    EXPECT_EQ(DBRECORDSKIP(&db_, kCity, 9), 0);
    EXPECT_EQ(db_.dbstatus, KR_BADARG);
}

TEST_F(RecordCalls, CurrentRecordCountAndUniqueNumbers) {
    EXPECT_EQ(DBRECORDCOUNT(&db_), 3);
    // An odd value planted beforehand tells a status left alone from one set to 0. Record 5 does
    // not exist yet, so setting a number does not look the record up.
    db_.dbstatus = 77;
    EXPECT_EQ(DBRECORDSET(&db_, 5), 5);
    EXPECT_EQ(db_.dbstatus, 77) << "set leaves the status";
    EXPECT_EQ(DBRECORDGET(&db_), 5);
    EXPECT_EQ(db_.dbstatus, 0);
    EXPECT_EQ(DBRECORDSET(&db_, 2), 2);
    EXPECT_EQ(current_name(), "carl");

    // Unique numbers and record numbers come from one sequence: this call uses up 4, gina becomes
    // record 5 and the next call gets 6. The count ends at 4, since a number given out is no
    // record.
    const int32_t n = DBUNIQUEIDGET(&db_);
    EXPECT_EQ(n, 4) << "after the three records";
    add("gina", "rome", 1);
    EXPECT_EQ(DBRECORDGET(&db_), n + 1);
    EXPECT_EQ(DBUNIQUEIDGET(&db_), n + 2);
    EXPECT_EQ(DBRECORDCOUNT(&db_), 4);

    DBHANDLE closed;
    std::memset(&closed, 0, sizeof closed);
    EXPECT_EQ(DBRECORDCOUNT(&closed), -1);
    EXPECT_EQ(DBUNIQUEIDGET(&closed), -1);
    EXPECT_EQ(closed.dbstatus, KR_NOTOPEN) << "the reason is kept";
}

TEST_F(RecordCalls, ChangesNeedTheLockInSharedFiles) {
    ASSERT_EQ(DBRECORDFIND(&db_, kName, "carl", 1), 1);
    Customer r;
    ASSERT_EQ(DBRECORDREAD(&db_, r.list), 1);
    r.balance = 99;
    // In a shared file an update is accepted just for a record this handle has locked; refused, it
    // leaves the record free, as the test after it shows.
    EXPECT_EQ(DBRECORDUPDATE(&db_, r.list), 0);
    EXPECT_EQ(db_.dbstatus, KR_NORECLOCK);
    EXPECT_EQ(DBRECORDTEST(&db_), KR_LOCKFREE);
    ASSERT_EQ(DBRECORDLOCK(&db_), 1);
    EXPECT_EQ(DBRECORDTEST(&db_), KR_LOCKMINE);
    EXPECT_EQ(db_.dbstatus, KR_LOCKMINE);
    EXPECT_EQ(DBRECORDUPDATE(&db_, r.list), 1) << db_.dbstatus;
    EXPECT_EQ(DBRECORDUNLOCK(&db_), 1);
    EXPECT_EQ(DBRECORDTEST(&db_), KR_LOCKFREE);

    ASSERT_EQ(DBRECORDLOCK(&db_), 1);
    EXPECT_EQ(DBRECORDDELETE(&db_, r.list), 1);
    EXPECT_EQ(DBRECORDGET(&db_), -1);
    EXPECT_EQ(DBRECORDFIND(&db_, kName, "carl", 1), 0);
    EXPECT_EQ(DBRECORDCOUNT(&db_), 2);
    expect_sound();
}

TEST_F(RecordCalls, LockWithoutCurrentRecordGivesUpAfterTheFiveSecondPhase) {
    // The clock starts 4096 ms before the 32-bit count wraps, so the five seconds run across it.
    // Unsigned subtraction still gives the time passed: 0x00000400 - 0xFFFFF000 = 5120.
    seam::set_clock(0xFFFFF000u);  // across the wrap
    DBRECORDSET(&db_, -1);
    const uint32_t start = nol::os::tick_count();
    EXPECT_EQ(DBRECORDLOCK(&db_), 0);
    EXPECT_EQ(db_.dbstatus, KR_NOCURRENT);
    const uint32_t waited = nol::os::tick_count() - start;
    EXPECT_GE(waited, nol::kLockPhaseMs);
    EXPECT_LE(waited, nol::kLockPhaseMs + 400) << "-16 is not retried past the phase";
}

TEST_F(RecordCalls, AddRefusedWhenTheDirectoryIsAlmostFull) {
    seam::set_netware(true);
    DBDONE(&ctx_);
    ASSERT_EQ(DBINIT(&ctx_), 1);
    // The open handle still points to the context that DBDONE has ended, so it gets the new one
    // before the close uses it.
    db_.dbctx = ctx_;
    db_.dbflags &= ~DBF_NOTTS;
    seam::clear_net_requests();
    ASSERT_EQ(DBCLOSE(&db_), 1);
    const std::vector<uint8_t> before = nol::test::read_file(file_);
    ASSERT_EQ(open(&db_, DBF_RETRY | DBF_NOTTS), 1);

    seam::set_free_clusters(4);
    c_.set("hugo", "oslo", 1);
    EXPECT_EQ(DBRECORDADD(&db_, c_.list), 0);
    EXPECT_EQ(db_.dbstatus, KR_DISKFULL);
    ASSERT_EQ(DBCLOSE(&db_), 1);
    EXPECT_EQ(nol::test::read_file(file_), before) << "the file is not touched";

    seam::set_free_clusters(5);
    ASSERT_EQ(open(&db_, DBF_RETRY | DBF_NOTTS), 1);
    EXPECT_EQ(DBRECORDADD(&db_, c_.list), 1);
}

TEST_F(RecordCalls, AddsRunInTransactionsAndAFailedOneAborts) {
    seam::set_netware(true);
    // Set by hand in the context and the open handle, which makes the adds run in transactions
    // without reopening a file marked as transactional.
    ctx_->ttsavail = 1;
    db_.dbflags &= ~DBF_NOTTS;
    seam::clear_net_requests();
    DBTRANSACTIONBEGIN(&db_);
    add("ivan", "kiev", 1);
    add("jana", "graz", 2);
    DBTRANSACTIONEND(&db_, 1);
    // The two adds nest inside the caller's transaction, so the server sees one begin and one end
    // instead of three of each.
    EXPECT_EQ(seam::net_requests(),
              (std::vector<seam::NetRequest>{{NetOp::TtsBegin}, {NetOp::TtsEnd}}));

    seam::clear_net_requests();
    c_.set("anna", "wien", 5);
    EXPECT_EQ(DBRECORDADD(&db_, c_.list), 0) << "the name is taken";
    EXPECT_EQ(db_.dbstatus, KR_NOTFOUND);
    EXPECT_EQ(seam::net_requests(),
              (std::vector<seam::NetRequest>{{NetOp::TtsBegin}, {NetOp::TtsAbort}}));
    EXPECT_EQ(ctx_->ttsnest, 0);
    expect_sound();
}

// Another program on the database: locks record `name` or semaphore 7 and
// holds it until told.
class OtherProgram {
public:
    OtherProgram(const std::string& file, const char* lock_name)
        : child_([file, lock_name](nol::test::Child& c) {
              DBCONTEXT* ctx = nullptr;
              DBHANDLE db;
              static uint8_t buf[1024];
              if (DBINIT(&ctx) != 1) ::_exit(1);
              if (DBOPEN(ctx, &db, buf, sizeof buf, file.c_str(), 0, kId32, kId16) != 1) ::_exit(2);
              if (lock_name) {
                  if (DBRECORDFIND(&db, kName, lock_name, 1) != 1 || DBRECORDLOCK(&db) != 1) ::_exit(3);
              } else if (DBSEMAPHORELOCK(&db, 7) != 1) {
                  ::_exit(4);
              }
              c.say(1);
              c.hear();
              DBCLOSE(&db);
              DBDONE(&ctx);
          }) {}
    bool ready() { return child_.hear() == 1; }
    // The child releases its lock by closing the database before it exits, so after this returns
    // the record or semaphore is free.
    int finish() {
        child_.say(1);
        return child_.finish();
    }

private:
    nol::test::Child child_;
};

TEST_F(RecordCalls, ARecordLockedElsewhereIsRefusedAfterFiveOrFifteenSeconds) {
    OtherProgram other(file_, "carl");
    ASSERT_TRUE(other.ready());
    seam::set_clock(1000);
    // A lock held elsewhere does not keep the record from being found; it is felt when this
    // program asks for the lock.
    ASSERT_EQ(DBRECORDFIND(&db_, kName, "carl", 1), 1);
    EXPECT_EQ(DBRECORDTEST(&db_), KR_LOCKED);

    struct Case {
        int16_t flags;
        uint32_t at_least;
    } cases[] = {{0, nol::kLockPhaseMs}, {DBF_RETRY, nol::kRetryMs}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        db_.dbflags = c.flags;
        const uint32_t start = nol::os::tick_count();
        EXPECT_EQ(DBRECORDLOCK(&db_), 0);
        EXPECT_EQ(db_.dbstatus, KR_LOCKED);
        const uint32_t waited = nol::os::tick_count() - start;
        EXPECT_GE(waited, c.at_least);
        EXPECT_LE(waited, c.at_least + 400);
        // A refused attempt must leave no record noted as locked in the handle.
        EXPECT_EQ(db_.dbfile.lockrec, -1);
    }
    // Another record is free.
    ASSERT_EQ(DBRECORDFIND(&db_, kName, "emma", 1), 1);
    EXPECT_EQ(DBRECORDLOCK(&db_), 1);
    EXPECT_EQ(other.finish(), 0);
}

TEST_F(RecordCalls, SemaphoresAreTheProgramsOwn) {
    OtherProgram other(file_, nullptr);
    ASSERT_TRUE(other.ready());
    // A current record set beforehand shows that testing and locking semaphores, which take plain
    // numbers, does not move it.
    DBRECORDSET(&db_, 2);
    EXPECT_EQ(DBSEMAPHORETEST(&db_, 7), KR_LOCKED);
    EXPECT_EQ(DBSEMAPHORETEST(&db_, 8), KR_LOCKFREE);
    EXPECT_EQ(DBSEMAPHORELOCK(&db_, 7), 0);
    EXPECT_EQ(db_.dbstatus, KR_LOCKED);
    EXPECT_EQ(DBSEMAPHORELOCK(&db_, 8), 1);
    EXPECT_EQ(DBSEMAPHORETEST(&db_, 8), KR_LOCKMINE);
    EXPECT_EQ(DBRECORDGET(&db_), 2) << "the current record is kept";
    EXPECT_EQ(current_name(), "carl");
    EXPECT_EQ(DBSEMAPHOREUNLOCK(&db_, 8), 1);
    EXPECT_EQ(DBSEMAPHORETEST(&db_, 8), KR_LOCKFREE);
    EXPECT_EQ(other.finish(), 0);
    EXPECT_EQ(DBSEMAPHORETEST(&db_, 7), KR_LOCKFREE) << "its owner has gone";
}

}  // namespace
}  // namespace database_test
