// Lock bytes and share slots between real processes on one real file.
// Children open the file themselves after the fork: an inherited
// descriptor would share the parent's locks.
#include <noldb3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "multiuser/lockbytes.h"
#include "platform/child.h"
#include "platform/platform.h"
#include "test_support.h"

namespace {

using nol::os::seam::Op;
using nol::test::Child;
using Handle = std::unique_ptr<IDXFILE>;

// The fixture tests the byte routines alone: the file is two blocks of zeros with no index in it,
// so handles are prepared by hand instead of through BOPEN. open_ owns the parent's handles until
// the test ends.
class LockBytes : public nol::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        // The system version is kept once read, so it is forgotten before and after a test; a
        // version set in one test would otherwise carry over into the next.
        nol::forget_system_version();
        file_ = path("shared.idx");
        int fd = nol::os::create_file(file_.c_str());
        ASSERT_GE(fd, 0);
        std::vector<char> block(2 * KR_BLOCKLEN, 0);
        ASSERT_EQ(nol::os::write(fd, block.data(), block.size()), int32_t(block.size()));
        ASSERT_EQ(nol::os::close_file(fd), 0);
    }
    void TearDown() override {
        // Handles are closed before the base class tears down the directory that holds their file.
        // One that a test closed itself is still in open_ and passes through close() again.
        for (Handle& h : open_) close(h.get());
        nol::forget_system_version();
        TempDir::TearDown();
    }

    // A handle opened shared, prepared as the open sequence leaves it.
    IDXFILE* open_shared(char mode = 'S') {
        Handle h = std::make_unique<IDXFILE>();
        std::memset(h.get(), 0, sizeof(IDXFILE));
        // On failure the handle is freed here and never enters open_, so TearDown sees just the
        // handles that did open.
        if (MSHROPEN(h.get(), file_.c_str(), 2) < 0) return nullptr;
        h->openmode = mode;
        // Slot numbers start at 0, so a zeroed handle would seem to own slot 0; -1 says that none
        // is taken yet.
        h->shrslot = -1;
        SETPSP(h.get(), 'O');
        // The vector holds pointers, not the handles themselves, so an address returned earlier
        // stays good when a later push makes the vector grow.
        open_.push_back(std::move(h));
        return open_.back().get();
    }
    static void close(IDXFILE* h) {
        if (h->fd < 0) return;
        MSHRCLOSE(h);
        SETPSP(h, 'C');
    }

    std::string file_;
    std::vector<Handle> open_;
};

// In the child: open one more handle of the file, -1 when it failed.
IDXFILE* child_open(const std::string& file, std::vector<Handle>& keep) {
    // The handle belongs to the child's own list, not to the fixture's open_, and lives as long as
    // that list. The caller gets a null pointer when the open fails.
    keep.push_back(std::make_unique<IDXFILE>());
    IDXFILE* h = keep.back().get();
    std::memset(h, 0, sizeof(IDXFILE));
    if (MSHROPEN(h, file.c_str(), 2) < 0) return nullptr;
    h->openmode = 'S';
    h->shrslot = -1;
    SETPSP(h, 'O');
    return h;
}

// Parent and child move in turns: the child reports that it holds the byte, waits while the parent
// is refused, unlocks when told and reports again.
TEST_F(LockBytes, ByteHeldByAnotherProcessIsRefusedAndWaitedOutForTenSeconds) {
    Child holder([&](Child& me) {
        std::vector<Handle> keep;
        IDXFILE* h = child_open(file_, keep);
        me.say(h && LOCKBYTE(h, KR_UPDLOCKBYTE) == 0);
        me.hear();
        me.say(UNLOCKBYTE(h, KR_UPDLOCKBYTE) == 0);
        // The child stays alive while the parent checks the freed byte, so it is UNLOCKBYTE that
        // freed it and not the end of the process.
        me.hear();
    });
    ASSERT_EQ(holder.hear(), 1);
    IDXFILE* h = open_shared();
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(TLOCKBYTE(h, KR_UPDLOCKBYTE), -1);
    EXPECT_EQ(TSTLOCKBYTE(h, KR_UPDLOCKBYTE), -1);
    EXPECT_EQ(TESTBYTE(h, KR_UPDLOCKBYTE), 'L');

    // The deadline must survive the 32-bit wrap of the tick count.
    for (uint32_t start : {1000u, 0xFFFFF000u}) {
        SCOPED_TRACE(start);
        // The second start lies 4096 ticks before the wrap, so its 10000-tick deadline falls at
        // tick 5904 after it. In steps of 250 the wait spans 40 steps, which leaves room for the
        // more than 30 attempts expected below.
        nol::os::seam::set_clock(start, 250);
        int64_t attempts = nol::os::seam::calls(Op::Lock);
        EXPECT_EQ(LOCKBYTE(h, KR_UPDLOCKBYTE), -1);
        // Unsigned subtraction stays right across the wrap: from 0xFFFFF000 to tick 6154 it gives
        // 6154 + 4096 = 10250.
        uint32_t waited = nol::os::tick_count() - start;
        EXPECT_GT(waited, 10000u);
        EXPECT_LT(waited, 10000u + 4 * 250) << "gave up soon after the deadline";
        EXPECT_GT(nol::os::seam::calls(Op::Lock) - attempts, 30) << "kept trying meanwhile";
    }

    holder.say(1);
    ASSERT_EQ(holder.hear(), 1);
    EXPECT_EQ(TSTLOCKBYTE(h, KR_UPDLOCKBYTE), 0);
    EXPECT_EQ(LOCKBYTE(h, KR_UPDLOCKBYTE), 0);
    holder.say(1);
    EXPECT_EQ(holder.finish(), 0);
}

// The same handle cannot take a byte twice, so probing one's own byte
// reports it held; a probe of a free byte leaves it free.
TEST_F(LockBytes, OwnByteProbesHeldAndProbingTakesNothing) {
    // Both handles are in one process, yet they exclude each other as two processes would: a lock
    // belongs to the handle that took it.
    IDXFILE* a = open_shared();
    IDXFILE* b = open_shared();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(TLOCKBYTE(a, KR_UPDLOCKBYTE), 0);
    EXPECT_EQ(TLOCKBYTE(a, KR_UPDLOCKBYTE), -1);
    EXPECT_EQ(TSTLOCKBYTE(a, KR_UPDLOCKBYTE), -1);
    EXPECT_EQ(TESTBYTE(a, KR_UPDLOCKBYTE), 'L');
    EXPECT_EQ(TESTBYTE(b, KR_UPDLOCKBYTE), 'L');
    EXPECT_EQ(UNLOCKBYTE(b, KR_UPDLOCKBYTE), -1) << "only the holder unlocks";
    EXPECT_EQ(UNLOCKBYTE(a, KR_UPDLOCKBYTE), 0);
    EXPECT_EQ(UNLOCKBYTE(a, KR_UPDLOCKBYTE), -1);

    EXPECT_EQ(TESTBYTE(a, KR_UPDLOCKBYTE), 'U');
    EXPECT_EQ(TSTLOCKBYTE(a, KR_UPDLOCKBYTE), 0);
    EXPECT_EQ(TLOCKBYTE(b, KR_UPDLOCKBYTE), 0) << "the probes left the byte free";
}

TEST_F(LockBytes, SeekFailureStopsEveryByteStep) {
    IDXFILE* h = open_shared();
    ASSERT_NE(h, nullptr);
    // Pairs a byte routine with the value it returns when the seek fails. TESTBYTE answers just
    // 'L' or 'U' here, so a failed probe counts as locked.
    struct Case {
        const char* name;
        int16_t (*step)(IDXFILE*, int32_t);
        int16_t failed;
    };
    const Case cases[] = {
        {"LOCKBYTE", LOCKBYTE, KR_SEEKFAIL},
        {"TLOCKBYTE", TLOCKBYTE, -1},
        {"TSTLOCKBYTE", TSTLOCKBYTE, -1},
        {"TESTBYTE", TESTBYTE, 'L'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto fault : {nol::os::seam::Fault::Fail, nol::os::seam::Fault::Short}) {
            // The fault is armed anew for each call and hits its first seek. The check of
            // holds_byte then shows that no lock was taken in spite of the failed positioning.
            nol::os::seam::fail_nth(Op::Seek, 1, fault);
            EXPECT_EQ(c.step(h, KR_UPDLOCKBYTE), c.failed);
            EXPECT_FALSE(nol::os::holds_byte(h->fd, KR_UPDLOCKBYTE));
        }
    }
    EXPECT_EQ(LOCKBYTE(h, -1), KR_SEEKFAIL) << "no position before the file";

    // An unlock that cannot seek must report failure and leave the byte held, so the handle and
    // the file still agree on who owns it.
    ASSERT_EQ(TLOCKBYTE(h, KR_UPDLOCKBYTE), 0);
    nol::os::seam::fail_nth(Op::Seek, 1);
    EXPECT_EQ(UNLOCKBYTE(h, KR_UPDLOCKBYTE), -1);
    EXPECT_TRUE(nol::os::holds_byte(h->fd, KR_UPDLOCKBYTE));
}

TEST_F(LockBytes, ShareSlotsAreTakenLowestFirstAndReleased) {
    IDXFILE* a = open_shared();
    IDXFILE* b = open_shared();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(SETSHRBYTE(a), 0);
    ASSERT_EQ(SETSHRBYTE(b), 0);
    // The search begins at slot 0 and takes the first free byte: a gets 0, and b finds that one
    // held and gets 1.
    EXPECT_EQ(a->shrslot, 0);
    EXPECT_EQ(b->shrslot, 1);
    EXPECT_EQ(TESTSHRBYTE(b, 1), 0) << "one's own slot counts as held";
    EXPECT_EQ(TESTSHRBYTE(b, 0), 0);
    // TESTSHRBYTE gives 0 for a held slot, -1 for a free one and -3 for a handle it does not
    // accept.
    EXPECT_EQ(TESTSHRBYTE(b, 2), -1);

    EXPECT_EQ(CLRSHRBYTE(a, 0), 0);
    EXPECT_EQ(CLRSHRBYTE(a, 0), -1) << "not held any more";
    EXPECT_EQ(TESTSHRBYTE(b, 0), -1);
    close(a);
    close(b);

    IDXFILE* again = open_shared();
    ASSERT_EQ(SETSHRBYTE(again), 0);
    EXPECT_EQ(again->shrslot, 0) << "slot 0 again after close and reopen";

    // The pointer is still valid after close(), since open_ keeps the handle; it is the 'C' state
    // that gets it refused.
    EXPECT_EQ(TESTSHRBYTE(a, 0), -3) << "closed handle";
    IDXFILE* zeroed = open_shared();
    // One zeroed marker byte is enough for refusal, even though the handle is open and its
    // descriptor works.
    std::memset(&zeroed->vmark0, 0, 1);
    EXPECT_EQ(TESTSHRBYTE(zeroed, 0), -3) << "damaged markers";
}

// A slot number outside 0..127 names another byte of block 0; it must not
// release that byte (here the update lock).
TEST_F(LockBytes, ClearingANonSlotReleasesNothing) {
    IDXFILE* h = open_shared();
    IDXFILE* other = open_shared();
    ASSERT_TRUE(h && other);
    ASSERT_EQ(TLOCKBYTE(h, KR_UPDLOCKBYTE), 0);
    // The first value is the distance from share byte 0 to the update lock, so adding it to the
    // base lands exactly on the byte h holds. The other two lie just outside either end of the
    // slot range.
    for (int16_t slot : {int16_t(KR_UPDLOCKBYTE - KR_SHAREBYTE0), int16_t(-1), int16_t(128)}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(CLRSHRBYTE(h, slot), -1);
        EXPECT_EQ(TESTSHRBYTE(h, slot), -1);
    }
    EXPECT_EQ(TESTBYTE(other, KR_UPDLOCKBYTE), 'L');
}

TEST_F(LockBytes, ExclusiveModeLeavesShareBytesAlone) {
    IDXFILE* h = open_shared('E');
    IDXFILE* probe = open_shared();
    ASSERT_TRUE(h && probe);
    // 77 is an arbitrary mark: SETSHRBYTE must report success in exclusive mode without writing a
    // slot number.
    h->shrslot = 77;
    EXPECT_EQ(SETSHRBYTE(h), 0);
    EXPECT_EQ(h->shrslot, 77);
    EXPECT_EQ(TESTSHRBYTE(probe, 0), -1);
    // The probe takes the byte of slot 3 directly, so there is a real lock that a CLRSHRBYTE from
    // the exclusive handle could disturb.
    ASSERT_EQ(TLOCKBYTE(probe, nol::share_byte(3)), 0);
    EXPECT_EQ(CLRSHRBYTE(h, 3), 0);
    EXPECT_EQ(TESTSHRBYTE(h, 3), 0) << "the probe's byte is still held";
}

// 128 holders in two processes fill every slot; the 129th opener gets none
// until the other process dies without closing, which frees its slots.
TEST_F(LockBytes, AllSlotsTakenThenFreedByAKilledHolder) {
    constexpr int kChildSlots = 64;
    Child holder([&](Child& me) {
        std::vector<Handle> keep;
        int taken = 0;
        for (int i = 0; i < kChildSlots; ++i) {
            IDXFILE* h = child_open(file_, keep);
            // A slot counts only if its number equals the loop index, so a total of 64 proves that
            // the child got 0 to 63 in order. The parent takes its own slots after hearing that
            // total, which keeps the two ranges apart.
            if (h && SETSHRBYTE(h) == 0 && h->shrslot == i) ++taken;
        }
        me.say(taken);
        me.hear();  // killed while waiting
    });
    ASSERT_EQ(holder.hear(), kChildSlots);

    for (int i = kChildSlots; i < KR_SHARESLOTS; ++i) {
        IDXFILE* h = open_shared();
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(SETSHRBYTE(h), 0);
        ASSERT_EQ(h->shrslot, i);
    }
    IDXFILE* late = open_shared();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(SETSHRBYTE(late), -1);
    EXPECT_EQ(late->shrslot, -1);
    EXPECT_EQ(TESTSHRBYTE(late, 4), 0);

    // The system drops a dead process's locks. Slot 4 was the child's and comes free, slot 64 is
    // the parent's and stays held, and the late opener now gets slot 0.
    holder.kill();
    EXPECT_EQ(TESTSHRBYTE(late, 4), -1);
    EXPECT_EQ(TESTSHRBYTE(late, kChildSlots), 0);
    EXPECT_EQ(SETSHRBYTE(late), 0);
    EXPECT_EQ(late->shrslot, 0);
}

TEST_F(LockBytes, NetworkFileAndSystemVersionProbes) {
    IDXFILE* h = open_shared();
    ASSERT_NE(h, nullptr);
    nol::os::seam::set_remote(true);
    // ISNETFH returns a signed 16-bit value, in which 0x8000 is negative; the cast makes it
    // comparable with the unsigned constant.
    EXPECT_EQ(uint16_t(ISNETFH(h)), 0x8000u);
    nol::os::seam::set_remote(false);
    EXPECT_EQ(ISNETFH(h), 0);

    struct Case {
        nol::os::Version v;
        int16_t result;
    };
    // The limit is 3.10 and the major number decides first: 2.11 fails despite its higher minor
    // number, and 4.0 passes despite its lower one.
    for (const Case& c : {Case{{3, 10}, 0}, Case{{3, 9}, -1}, Case{{2, 11}, -1},
                          Case{{4, 0}, 0}, Case{{7, 10}, 0}}) {
        SCOPED_TRACE(testing::Message() << c.v.major << "." << c.v.minor);
        nol::os::seam::set_version(c.v);
        nol::forget_system_version();
        EXPECT_EQ(MTSTOS(), c.result);
    }
    nol::os::seam::set_version({3, 30});
    nol::forget_system_version();
    EXPECT_EQ(MTSTOS(), 0);
    // Without a call to forget_system_version the new value goes unnoticed: 3.0 is below the limit
    // and would give -1, but the kept 3.30 still gives 0.
    nol::os::seam::set_version({3, 0});
    EXPECT_EQ(MTSTOS(), 0) << "the version is read once and kept";
    EXPECT_EQ(nol::system_version().minor, 30);
}

}  // namespace
