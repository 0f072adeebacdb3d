// Semaphores and record locks between programs sharing one file: each
// program a real process where liveness matters, a second handle of this
// process where only a second share slot is needed.
#include <noldb3.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "multiuser/lockbytes.h"
#include "platform/child.h"
#include "platform/seam.h"
#include "test_support.h"

namespace {

using nol::test::Child;

// The first byte is the length of the text after it: 3 for "sem", 1 for "a". There is no
// terminating zero, so the calls must take the length from that byte.
const uint8_t kSem[] = {3, 's', 'e', 'm'};  // counted values, as key number 30 holds
const uint8_t kLess[] = {1, 'a'};           // sorts before kSem

// Each test starts from a closed file with the same four entries. Where a second process takes
// part, the two sides take turns over the Child channel: hear() blocks until the other side says
// something, so each assertion runs against a known state of the other program.
class Semaphores : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        nol::forget_system_version();
        file_ = path("locks.idx");
        IDXFILE h{};
        ASSERT_EQ(CCREATE(&h, file_.c_str()), 0);
        // The tests lean on this order: under key number 1, beta has a neighbour on both sides,
        // and the single entry of key number 2 comes after gamma.
        for (auto [k, key, rc] : {std::tuple{1, "alpha", 1}, {1, "beta", 2}, {1, "gamma", 3},
                                  {2, "x", 1}})
            ASSERT_EQ(CDUPADD(&h, static_cast<int16_t>(k), key, rc, "data", 4), 0);
        ASSERT_EQ(MCLOSE(&h), 0);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test early, so either handle may still be open here; those a
        // test closed itself are skipped.
        for (IDXFILE* h : {&h_, &other_})
            if (CHECKPSP(h) == 'O') MCLOSE(h);
        nol::test::TempDir::TearDown();
    }
    // Access 2 opens for reading and writing, 1 for reading only.
    int16_t open_shared(IDXFILE* h, int16_t access = 2) {
        return BOPEN(h, file_.c_str(), 'S', access, nullptr);
    }
    // Entries of key number 30 as `h` sees them.
    static int lock_entries(IDXFILE* h) {
        // Semaphores and record locks are both counted, as both are stored under key number 30.
        // The walk moves only that key number's position in `h`, so a record lock held under key
        // number 1 or 2 survives the count. Any nonzero status ends the loop, so a failing read
        // looks like the end of the entries.
        uint8_t data[2];
        int n = 0;
        for (int16_t rc = CFIRST(h, KR_LOCKKEY, data, 2); rc == 0;
             rc = CNEXT(h, KR_LOCKKEY, data, 2))
            ++n;
        return n;
    }
    // The two owner bytes as stored; empty when there is no such entry.
    static std::vector<uint8_t> owner_bytes(IDXFILE* h, const void* key, int32_t value) {
        uint8_t data[2] = {};
        if (CFIND(h, KR_LOCKKEY, key, value, data, 2) != 0) return {};
        return {data[0], data[1]};
    }
    // The child sends its status negated, so zero and negative statuses travel as non-negative
    // numbers. A negative result of hear() becomes -999 and so cannot pass for success.
    static int16_t heard_status(Child& c) {
        int v = c.hear();
        return static_cast<int16_t>(v < 0 ? -999 : -v);
    }

    std::string file_;
    IDXFILE h_{};
    IDXFILE other_{};
};

TEST_F(Semaphores, HeldAgainstOtherProgramsUntilTheOwnerEnds) {
    Child a([&](Child& me) {
        IDXFILE h{};
        // If the open fails the child ends without saying anything, and the parent's check of the
        // slot fails instead of the later ones.
        if (open_shared(&h) != 0) ::_exit(1);
        me.say(h.shrslot);
        me.say(-MSETSEMA(&h, kSem, 1, h.shrslot));
        // This second semaphore stays untouched until after the kill, where it shows that a set
        // alone, with no test before it, takes over from an ended owner.
        me.say(-MSETSEMA(&h, kSem, 5, h.shrslot));
        me.say(-MTSTSEMA(&h, kSem, 1, h.shrslot));
        me.hear();  // killed while waiting here
    });
    const int16_t a_slot = static_cast<int16_t>(a.hear());
    ASSERT_EQ(a_slot, 0);
    ASSERT_EQ(heard_status(a), 0);
    ASSERT_EQ(heard_status(a), 0);
    EXPECT_EQ(heard_status(a), KR_LOCKMINE);

    ASSERT_EQ(open_shared(&h_), 0);
    const int16_t mine = h_.shrslot;
    // Key and value together name a semaphore: value 1 is the child's, while value 2 under the
    // same key is still free.
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, mine), KR_LOCKED);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 2, mine), 0) << "another value is another semaphore";
    EXPECT_EQ(MSETSEMA(&h_, kSem, 2, mine), KR_LOCKED) << "one's own slot counts as held";
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, mine), KR_LOCKED);
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 2, mine), KR_LOCKMINE);
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 3, mine), KR_LOCKFREE);
    EXPECT_EQ(MCLRSEMA(&h_, kSem, 1, mine), KR_LOCKED);

    // Only the handle's own slot may set or clear in its name.
    EXPECT_EQ(MCLRSEMA(&h_, kSem, 1, a_slot), KR_BADARG);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 9, a_slot), KR_BADARG);
    // Only two slots are taken at this point, so 5 belongs to nobody.
    EXPECT_EQ(MSETSEMA(&h_, kSem, 9, 5), KR_BADARG) << "a free slot would protect nothing";
    EXPECT_EQ(MSETSEMA(&h_, kSem, 9, -1), KR_BADARG);
    EXPECT_EQ(h_.status, KR_BADARG);
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, a_slot), KR_LOCKMINE) << "a test may name any owner";
    // The child's values 1 and 5 and this handle's value 2; the refused calls added nothing.
    EXPECT_EQ(lock_entries(&h_), 3);

    // The entries outlive the process, but its share slot does not. From here on they name a slot
    // that nobody holds, which is how the calls below recognise them as stale.
    a.kill();
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, mine), KR_LOCKFREE);
    EXPECT_TRUE(owner_bytes(&h_, kSem, 1).empty()) << "the stale entry is removed";
    EXPECT_EQ(MSETSEMA(&h_, kSem, 5, mine), 0) << "taken over from the ended owner";
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 5, mine), KR_LOCKMINE);
    EXPECT_EQ(MCLRSEMA(&h_, kSem, 2, mine), 0);
    EXPECT_EQ(MCLRSEMA(&h_, kSem, 5, mine), 0);
    // Value 1 went with the test that found it stale, 2 and 5 with their clears.
    EXPECT_EQ(lock_entries(&h_), 0);
}

TEST_F(Semaphores, ClearOfAMissingSemaphoreGivesTheSearchStatus) {
    ASSERT_EQ(open_shared(&h_), 0);
    ASSERT_EQ(MSETSEMA(&h_, kSem, 1, h_.shrslot), 0);
    struct Row {
        const uint8_t* key;
        int32_t value;
        int16_t expected;
    };
    // The one stored entry is kSem with value 1. Value 0 stops at that entry, same key but another
    // value: 1. kLess stops there too, but at a different key: 2. Value 2 lies past the last
    // entry: -1.
    for (const Row& r : {Row{kSem, 0, 1}, Row{kLess, 1, 2}, Row{kSem, 2, -1}}) {
        SCOPED_TRACE(r.expected);
        EXPECT_EQ(MCLRSEMA(&h_, r.key, r.value, h_.shrslot), r.expected);
    }
    EXPECT_EQ(lock_entries(&h_), 1);
}

TEST_F(Semaphores, ReadWriteOpenOfAnEndedOwnersSlotSweepsItsEntries) {
    Child a([&](Child& me) {
        IDXFILE h{};
        // The literal owner 0 in the calls that follow is valid only because the slot is checked
        // first.
        bool ok = open_shared(&h) == 0 && h.shrslot == 0 &&
                  MSETSEMA(&h, kSem, 1, 0) == 0 && MSETSEMA(&h, kLess, 7, 0) == 0 &&
                  CFIND(&h, 1, "beta", 2, nullptr, 0) == 0 && MSETLOCK(&h, 1) == 0;
        me.say(ok);
        me.hear();  // killed while waiting here
    });
    ASSERT_EQ(a.hear(), 1);
    ASSERT_EQ(open_shared(&h_), 0);
    ASSERT_EQ(MSETSEMA(&h_, kSem, 2, h_.shrslot), 0);
    a.kill();

    IDXFILE reader{};
    // The reader gets the dead child's slot 0. The count stays at four: the child's two semaphores
    // and its record lock, plus this handle's semaphore. The reader must close again so that the
    // next open gets the same slot.
    ASSERT_EQ(open_shared(&reader, 1), 0);
    EXPECT_EQ(reader.shrslot, 0);
    EXPECT_EQ(lock_entries(&h_), 4) << "a read-only open sweeps nothing";
    ASSERT_EQ(MCLOSE(&reader), 0);

    // An entry names its owner by slot number alone. Without the sweep, the new holder of slot 0
    // would pass for the owner of the three entries the child left.
    ASSERT_EQ(open_shared(&other_), 0);
    EXPECT_EQ(other_.shrslot, 0);
    EXPECT_EQ(lock_entries(&h_), 1);
    EXPECT_FALSE(owner_bytes(&h_, kSem, 2).empty()) << "a live owner's entry stays";
}

// Key number 30 under a type without layout: every value compares equal,
// so its entries cannot be told apart: the read-write open, whose sweep
// would delete by them, is refused, and the semaphore calls fail.
TEST_F(Semaphores, SweepOfEntriesWithoutLayoutEndsAndTheCloseLetsGo) {
    Child a([&](Child& me) {
        IDXFILE h{};
        // Without a journal: the header edited below would keep a live
        // one from being laid (-40).
        me.say(open_shared(&h) == 0 && CSETJRNL(&h, 0) == 0 && MSETSEMA(&h, kSem, 1, 0) == 0 &&
               MSETSEMA(&h, kLess, 7, 0) == 0);
        me.hear();  // killed while waiting here
    });
    ASSERT_EQ(a.hear(), 1);
    a.kill();
    {
        // Opening with both in and out keeps the file's contents; out alone would empty it. The
        // enclosing block closes the stream, so the byte is in the file before the next open.
        std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(604 + KR_LOCKKEY);  // the header's key type of key number 30
        f.put(9);
    }
    const int16_t opened = open_shared(&h_);
    EXPECT_EQ(opened, KR_DAMAGED);
    // The refused open must leave the handle closed, since the same handle is opened again right
    // after.
    EXPECT_EQ(CHECKPSP(&h_), 'C');
    // A read-only open sweeps nothing; a walk of key number 30 ends.
    ASSERT_EQ(open_shared(&h_, 1), 0);
    // Two entries are stored. What counts is that the walk stops although their values compare
    // equal, not how many it reports.
    EXPECT_LE(lock_entries(&h_), 2);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 3, h_.shrslot), KR_DAMAGED);
    EXPECT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(CHECKPSP(&h_), 'C');
}

TEST_F(Semaphores, RecordLockAcrossPrograms) {
    Child a([&](Child& me) {
        IDXFILE h{};
        me.say(open_shared(&h) == 0 && CFIND(&h, 1, "alpha", 1, nullptr, 0) == 0);
        me.say(-MSETLOCK(&h, 1));
        // Unlike a semaphore, which answers KR_LOCKED to a second set by its own slot, a record
        // lock may be set again by its holder.
        me.say(-MSETLOCK(&h, 1));
        me.say(-MTSTLOCK(&h, 1));
        me.hear();
        me.say(-CNEXT(&h, 1, nullptr, 0));
        me.hear();
        // Each key number has its own position and its own lock, so moving in key number 2 leaves
        // the lock on gamma in place and the parent counts two entries.
        me.say(CFIND(&h, 1, "gamma", 3, nullptr, 0) == 0 && MSETLOCK(&h, 1) == 0 &&
               CFIND(&h, 2, "x", 1, nullptr, 0) == 0 && MSETLOCK(&h, 2) == 0);
        me.hear();
        me.say(-MCLOSE(&h));
        // The child stays alive after its close, so the parent's count of zero is due to the close
        // and not to the process ending.
        me.hear();
    });
    ASSERT_EQ(a.hear(), 1);
    ASSERT_EQ(heard_status(a), 0);
    ASSERT_EQ(heard_status(a), 0) << "a second lock of the same entry";
    ASSERT_EQ(heard_status(a), KR_LOCKMINE);

    ASSERT_EQ(open_shared(&h_), 0);
    EXPECT_EQ(lock_entries(&h_), 1) << "locking twice adds one entry";
    ASSERT_EQ(CFIND(&h_, 1, "alpha", 1, nullptr, 0), 0);
    EXPECT_EQ(MSETLOCK(&h_, 1), KR_LOCKED);
    // A refused lock must not raise the flag, or the delete and change below would go through
    // against the other program's lock.
    EXPECT_EQ(h_.lockflag[1], 'U');
    EXPECT_EQ(MTSTLOCK(&h_, 1), KR_LOCKED);
    EXPECT_EQ(CDELCUR(&h_, 1), KR_NORECLOCK);
    EXPECT_EQ(CCHGCUR(&h_, 1, "mine", 4), KR_NORECLOCK);

    a.say(1);
    ASSERT_EQ(heard_status(a), 0) << "the other program moves on";
    EXPECT_EQ(lock_entries(&h_), 0) << "its move released the lock";
    ASSERT_EQ(CFIND(&h_, 1, "alpha", 1, nullptr, 0), 0);
    EXPECT_EQ(MTSTLOCK(&h_, 1), KR_LOCKFREE);
    EXPECT_EQ(MSETLOCK(&h_, 1), 0);
    EXPECT_EQ(CCHGCUR(&h_, 1, "mine", 4), 0);
    EXPECT_EQ(MTSTLOCK(&h_, 1), KR_LOCKMINE) << "a change at the cursor keeps the lock";
    // Deleting the entry takes its lock entry along. The search after it stops at beta, a
    // different key, hence status 2.
    EXPECT_EQ(CDELCUR(&h_, 1), 0);
    EXPECT_EQ(CFIND(&h_, 1, "alpha", 1, nullptr, 0), 2);
    EXPECT_EQ(lock_entries(&h_), 0);

    a.say(1);
    ASSERT_EQ(a.hear(), 1);
    EXPECT_EQ(lock_entries(&h_), 2);
    a.say(1);
    EXPECT_EQ(heard_status(a), 0);
    EXPECT_EQ(lock_entries(&h_), 0) << "close releases every record lock";
    a.say(1);
    EXPECT_EQ(a.finish(), 0);
}

TEST_F(Semaphores, MovingThePositionReleasesTheLock) {
    ASSERT_EQ(open_shared(&h_), 0);
    struct Row {
        const char* move;
        std::function<int16_t()> run;
        bool kept;
    };
    // The add and the delete of delta release the lock on beta although neither touches beta: the
    // position moves. They must stay in this order, as the delete needs the entry that the add put
    // in. The last two rows leave the position of key number 1 alone, so the lock is kept.
    const Row rows[] = {
        {"CFIND", [&] { return CFIND(&h_, 1, "alpha", 1, nullptr, 0); }, false},
        {"CNEXT", [&] { return CNEXT(&h_, 1, nullptr, 0); }, false},
        {"CPREV", [&] { return CPREV(&h_, 1, nullptr, 0); }, false},
        {"CFIRST", [&] { return CFIRST(&h_, 1, nullptr, 0); }, false},
        {"CLAST", [&] { return CLAST(&h_, 1, nullptr, 0); }, false},
        {"CDUPADD", [&] { return CDUPADD(&h_, 1, "delta", 4, "d", 1); }, false},
        {"CDELETE", [&] { return CDELETE(&h_, 1, "delta", 4); }, false},
        {"MCLRLOCK", [&] { return MCLRLOCK(&h_, 1); }, false},
        {"CGETCUR", [&] { return CGETCUR(&h_, 1, nullptr, 0); }, true},
        {"CFIRST of another key number", [&] { return CFIRST(&h_, 2, nullptr, 0); }, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.move);
        // Every row starts afresh, on beta with one lock.
        ASSERT_EQ(CFIND(&h_, 1, "beta", 2, nullptr, 0), 0);
        ASSERT_EQ(MSETLOCK(&h_, 1), 0);
        ASSERT_EQ(lock_entries(&h_), 1);
        EXPECT_EQ(r.run(), 0);
        EXPECT_EQ(lock_entries(&h_), r.kept ? 1 : 0);
        EXPECT_EQ(h_.lockflag[1], r.kept ? 'L' : 'U');
        // Drops the lock of the rows that kept it; for the others there is nothing left to
        // release, so the result is not checked.
        MCLRLOCK(&h_, 1);
    }
}

// The flag that lets a change at the cursor through must never claim a
// lock whose entry is gone.
TEST_F(Semaphores, LockFlagNeverOutlivesTheLockEntry) {
    ASSERT_EQ(open_shared(&h_), 0);
    ASSERT_EQ(open_shared(&other_), 0);
    ASSERT_EQ(CFIND(&h_, 1, "alpha", 1, nullptr, 0), 0);
    ASSERT_EQ(MSETLOCK(&h_, 1), 0);

    // The other opener removes the lock entry by hand and locks the next
    // entry properly.
    uint8_t lockkey[256];
    // The lock key is built from the handle's own position, so this opener must first stand on the
    // same entry that `h_` has locked.
    ASSERT_EQ(CFIND(&other_, 1, "alpha", 1, nullptr, 0), 0);
    ASSERT_EQ(MBLDLOCK(&other_, lockkey, 1), 6);
    ASSERT_EQ(CDELETE(&other_, KR_LOCKKEY, lockkey, 1), 0);
    ASSERT_EQ(CFIND(&other_, 1, "beta", 2, nullptr, 0), 0);
    ASSERT_EQ(MSETLOCK(&other_, 1), 0);

    // The release before the move finds nothing to remove; the flag still
    // goes, so the other's lock is honoured at the new position.
    ASSERT_EQ(CNEXT(&h_, 1, nullptr, 0), 0);
    EXPECT_EQ(h_.lockflag[1], 'U');
    EXPECT_EQ(CCHGCUR(&h_, 1, "mine", 4), KR_NORECLOCK);
    EXPECT_EQ(MTSTLOCK(&h_, 1), KR_LOCKED);

    // A sweep by hand removes this slot's locks, and with them the flags.
    ASSERT_EQ(CFIND(&h_, 1, "gamma", 3, nullptr, 0), 0);
    ASSERT_EQ(MSETLOCK(&h_, 1), 0);
    EXPECT_EQ(MZAPSEMA(&h_), 0);
    EXPECT_EQ(h_.lockflag[1], 'U');
    EXPECT_EQ(CDELCUR(&h_, 1), KR_NORECLOCK);
    EXPECT_EQ(lock_entries(&h_), 1) << "only the other opener's lock is left";
}

TEST_F(Semaphores, RequestFieldsComeBackUnchanged) {
    ASSERT_EQ(open_shared(&h_), 0);
    // Shorter than the four bytes stored, so the length asked for (3) and the length of the
    // entry's data (4) differ and a mix-up of the two fields would show.
    char buf[3];
    ASSERT_EQ(CFIND(&h_, 1, "beta", 2, buf, sizeof buf), 0);
    // The lock calls work on key number 30 through the same handle, so its request fields have to
    // survive that. The checks compare them with the CFIND of beta above.
    auto expect_request = [&](const char* after) {
        SCOPED_TRACE(after);
        EXPECT_EQ(h_.reqkeynum, 1);
        EXPECT_EQ(h_.reqrcval, 2);
        EXPECT_EQ(h_.reqkey, static_cast<void*>(h_.curkeybuf));
        EXPECT_STREQ(reinterpret_cast<const char*>(h_.curkeybuf), "beta");
        EXPECT_EQ(h_.reqdata, static_cast<void*>(buf));
        EXPECT_EQ(h_.reqdatalen, 3);
        EXPECT_EQ(h_.retdatalen, 4);
    };
    EXPECT_EQ(MSETLOCK(&h_, 1), 0);
    expect_request("MSETLOCK");
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, h_.shrslot), 0);
    expect_request("MSETSEMA");
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, h_.shrslot), KR_LOCKMINE);
    expect_request("MTSTSEMA");
    EXPECT_EQ(MCLRSEMA(&h_, kSem, 1, h_.shrslot), 0);
    expect_request("MCLRSEMA");
    EXPECT_EQ(MCLRLOCK(&h_, 1), 0);
    expect_request("MCLRLOCK");
}

TEST_F(Semaphores, ExclusiveModeTouchesNothing) {
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, nullptr), 0);
    ASSERT_EQ(CFIND(&h_, 1, "beta", 2, nullptr, 0), 0);
    // The counters are read after the open and the search, so that only the lock calls below are
    // measured.
    const int64_t writes = nol::os::seam::calls(nol::os::seam::Op::Write);
    const int64_t locks = nol::os::seam::calls(nol::os::seam::Op::Lock);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, h_.shrslot), 0);
    // With no other opener to guard against, a second set succeeds, where shared mode answers
    // KR_LOCKED.
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, h_.shrslot), 0);
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, h_.shrslot), KR_LOCKMINE);
    // A semaphore that was never set also counts as one's own here, whereas a record lock reads as
    // free until it is set.
    EXPECT_EQ(MTSTSEMA(&h_, kLess, 1, h_.shrslot), KR_LOCKMINE);
    EXPECT_EQ(MCLRSEMA(&h_, kSem, 1, h_.shrslot), 0);
    EXPECT_EQ(MZAPSEMA(&h_), 0);
    EXPECT_EQ(MTSTLOCK(&h_, 1), KR_LOCKFREE);
    EXPECT_EQ(MSETLOCK(&h_, 1), 0);
    // The flag in the handle is the whole lock in this mode; no entry is written for it.
    EXPECT_EQ(h_.lockflag[1], 'L');
    EXPECT_EQ(MTSTLOCK(&h_, 1), KR_LOCKMINE);
    EXPECT_EQ(MCLRLOCK(&h_, 1), 0);
    EXPECT_EQ(h_.lockflag[1], 'U');
    EXPECT_EQ(nol::os::seam::calls(nol::os::seam::Op::Write), writes);
    EXPECT_EQ(nol::os::seam::calls(nol::os::seam::Op::Lock), locks);
    EXPECT_EQ(lock_entries(&h_), 0);
}

TEST_F(Semaphores, HighByteFirstFileStoresTheOwnerInItsOrder) {
    // Slot 1 is stored as the bytes 1, 0 in order 1 and as 0, 1 in order 2.
    for (int16_t order : {1, 2}) {
        SCOPED_TRACE(order);
        const std::string name = path("order" + std::to_string(order) + ".idx");
        IDXFILE created{};
        ASSERT_EQ(BCREATE(&created, name.c_str(), 'E', order, nullptr), 0);
        ASSERT_EQ(MCLOSE(&created), 0);
        // This handle opens first to take slot 0, whose two bytes would look the same in either
        // order. `h_` then gets slot 1, which tells them apart.
        ASSERT_EQ(BOPEN(&other_, name.c_str(), 'S', 2, nullptr), 0);
        ASSERT_EQ(BOPEN(&h_, name.c_str(), 'S', 2, nullptr), 0);
        ASSERT_EQ(h_.shrslot, 1);
        ASSERT_EQ(MSETSEMA(&h_, kSem, 1, 1), 0);
        const std::vector<uint8_t> expected =
            order == 1 ? std::vector<uint8_t>{1, 0} : std::vector<uint8_t>{0, 1};
        EXPECT_EQ(owner_bytes(&h_, kSem, 1), expected);
        EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, 1), KR_LOCKMINE);
        EXPECT_EQ(MTSTSEMA(&other_, kSem, 1, 0), KR_LOCKED);
        EXPECT_EQ(MCLRSEMA(&h_, kSem, 1, 1), 0);
        // Both handles are opened again on the second file, so they must be closed in each round.
        ASSERT_EQ(MCLOSE(&h_), 0);
        ASSERT_EQ(MCLOSE(&other_), 0);
    }
}

TEST_F(Semaphores, RecordLockCallsRefuseBadKeyNumbersAndMissingPositions) {
    ASSERT_EQ(open_shared(&h_), 0);
    // Key number 1's position runs onto key number 2's entry; key number 3
    // has never been positioned.
    ASSERT_EQ(CFIND(&h_, 1, "zzz", 1, nullptr, 0), -1);
    using Call = int16_t (*)(IDXFILE*, int16_t);
    // The four calls share one signature, so one table of rows serves them all. The rows 0 and 31
    // lie just outside the valid key numbers 1 to 30.
    const Call calls[] = {MSETLOCK, MTSTLOCK, MCLRLOCK, _MCLRLCK};
    struct Row {
        int16_t keynum;
        int16_t expected;
    };
    for (Call call : calls) {
        for (const Row& r : {Row{0, KR_BADARG}, Row{31, KR_BADARG}, Row{1, KR_NOCURRENT},
                             Row{3, KR_NOCURRENT}}) {
            SCOPED_TRACE(r.keynum);
            // The release before a move has nothing to do without a lock.
            const int16_t expected =
                call == _MCLRLCK && r.expected == KR_NOCURRENT ? int16_t{0} : r.expected;
            // Cleared each time, so that a KR_BADARG left by an earlier call cannot satisfy the
            // check below.
            h_.status = 0;
            EXPECT_EQ(call(&h_, r.keynum), expected);
            if (expected == KR_BADARG) {
                EXPECT_EQ(h_.status, KR_BADARG);
            }
        }
    }
    // A position whose entry this handle deleted.
    ASSERT_EQ(CFIND(&h_, 2, "x", 1, nullptr, 0), 0);
    ASSERT_EQ(MSETLOCK(&h_, 2), 0);
    // The deletion leaves key number 2 without a current entry, so there is nothing to lock or
    // test until the next search.
    ASSERT_EQ(CDELCUR(&h_, 2), 0);
    EXPECT_EQ(MSETLOCK(&h_, 2), KR_NOCURRENT);
    EXPECT_EQ(MTSTLOCK(&h_, 2), KR_NOCURRENT);

    ASSERT_EQ(MCLOSE(&h_), 0);
    // After the close even the release before a move reports KR_NOTOPEN, although it returns 0 on
    // an open handle without a position.
    for (Call call : calls) EXPECT_EQ(call(&h_, 1), KR_NOTOPEN);
    uint8_t lockkey[256];
    EXPECT_EQ(MBLDLOCK(&h_, lockkey, 1), KR_NOTOPEN);
    EXPECT_EQ(MSETSEMA(&h_, kSem, 1, 0), KR_NOTOPEN);
    EXPECT_EQ(MCLRSEMA(&h_, kSem, 1, 0), KR_NOTOPEN);
    EXPECT_EQ(MTSTSEMA(&h_, kSem, 1, 0), KR_NOTOPEN);
    EXPECT_EQ(MZAPSEMA(&h_), KR_NOTOPEN);
}

}  // namespace
