// The test seam: armed faults, the disk limit, the controlled clock and the
// reported values.
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/seam.h"
#include "test_support.h"

namespace nol::os {
namespace {

using seam::Fault;
using seam::Op;

class Seam : public nol::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        name_ = path("a");
        fd_ = create_file(name_.c_str());
        ASSERT_GE(fd_, 0);
        ASSERT_EQ(write(fd_, "0123456789", 10), 10);
        ASSERT_EQ(seek(fd_, 0, Whence::Start), 0);
        // Comes last, so that the write and the seek of this setup are not in the call counts.
        seam::reset();
    }
    void TearDown() override {
        close_file(fd_);
        TempDir::TearDown();
    }
    // Asks the system by name instead of using the platform calls, so an armed fault cannot touch
    // the answer; -1 means that stat failed.
    int64_t size() const {
        struct stat st;
        return ::stat(name_.c_str(), &st) == 0 ? st.st_size : -1;
    }
    // This is itself a platform seek, so an armed Seek fault must have been used up before it is
    // called.
    int64_t position() { return seek(fd_, 0, Whence::Current); }

    std::string name_;
    int fd_ = -1;
};

TEST_F(Seam, FailHitsExactlyTheNthCall) {
    char buf[2];
    std::vector<void*> blocks;
    // Each op once, true when it succeeded.
    std::pair<Op, std::function<bool()>> ops[] = {
        {Op::Seek, [&] { return seek(fd_, 1, Whence::Start) == 1; }},
        {Op::Read, [&] { return seek(fd_, 0, Whence::Start) == 0 && read(fd_, buf, 2) == 2; }},
        {Op::Write, [&] { return seek(fd_, 0, Whence::Start) == 0 && write(fd_, "ab", 2) == 2; }},
        {Op::Alloc, [&] {
             // A failed call puts a null in the list as well, and the loop at the end hands it to
             // global_free with the rest.
             blocks.push_back(global_alloc(16));
             return blocks.back() != nullptr;
         }},
        {Op::Lock, [&] { return lock_byte(fd_, 700) == 0 && unlock_byte(fd_, 700) == 0; }},
    };
    // Each entry makes one counted call of its own op per round. The seek in front of a read or
    // write belongs to Op::Seek and does not shift the count.
    for (auto& [op, call] : ops) {
        SCOPED_TRACE(testing::Message() << "op " << int(op));
        seam::reset();
        seam::fail_nth(op, 2);
        EXPECT_TRUE(call());
        EXPECT_FALSE(call());
        EXPECT_TRUE(call());
        // For Lock, three rounds make three lock calls and two unlocks, since the failed round
        // stops before its unlock. A count of 3 therefore shows that unlocking is not counted as
        // Lock.
        EXPECT_EQ(seam::calls(op), 3);
        // From the 2nd call on, until the fault is replaced.
        seam::reset();
        seam::fail_from(op, 2);
        EXPECT_TRUE(call());
        EXPECT_FALSE(call());
        EXPECT_FALSE(call());
        // Arming with 0 removes the fault, whichever call armed it, and the next call succeeds
        // again.
        seam::fail_nth(op, 0);
        EXPECT_TRUE(call());
    }
    // Alloc and Lock have no partial result: Short fails them outright.
    seam::fail_nth(Op::Alloc, 1, Fault::Short);
    EXPECT_EQ(global_alloc(16), nullptr);
    seam::fail_nth(Op::Lock, 1, Fault::Short);
    EXPECT_EQ(lock_byte(fd_, 700), -1);
    EXPECT_EQ(unlock_byte(fd_, 700), -1) << "nothing was locked";
    for (void* b : blocks) global_free(b);
    // The writes that succeeded put two bytes at the start, inside the ten already there, so any
    // growth would come from a failed one.
    EXPECT_EQ(size(), 10) << "a failed write stores nothing";
}

TEST_F(Seam, ShortTransfersReallyMoveFewerBytes) {
    seam::fail_nth(Op::Read, 1, Fault::Short);
    char buf[10] = {};
    int32_t got = read(fd_, buf, 8);
    EXPECT_GE(got, 0);
    EXPECT_LT(got, 8);
    // The position has to agree with the count returned, so the fault moves real bytes and does
    // not merely report a smaller number.
    EXPECT_EQ(position(), got);

    // Starting at the end makes each stored byte grow the file, so the size tells how many were
    // really written.
    ASSERT_EQ(seek(fd_, 10, Whence::Start), 10);
    seam::fail_nth(Op::Write, 1, Fault::Short);
    int32_t put = write(fd_, "abcdefgh", 8);
    EXPECT_GE(put, 0);
    EXPECT_LT(put, 8);
    EXPECT_EQ(size(), 10 + put);

    // Target 0 is the edge case: the result may be neither 0 nor negative, so a short seek has to
    // land past the target there.
    for (int64_t target : {int64_t{0}, int64_t{5}}) {
        seam::fail_nth(Op::Seek, 1, Fault::Short);
        int64_t reached = seek(fd_, target, Whence::Start);
        EXPECT_NE(reached, target);
        EXPECT_GE(reached, 0);
        EXPECT_EQ(position(), reached) << "the returned position is where the file is";
    }
}

TEST_F(Seam, ArmingAgainReplacesTheFault) {
    char buf[1];
    seam::fail_nth(Op::Read, 1);
    seam::fail_nth(Op::Read, 3);
    // Had the first arming stayed in force, this read would fail. Only the third read after the
    // second arming does.
    EXPECT_EQ(read(fd_, buf, 1), 1);
    EXPECT_EQ(read(fd_, buf, 1), 1);
    EXPECT_EQ(read(fd_, buf, 1), -1);
    seam::fail_nth(Op::Read, 1);
    seam::fail_nth(Op::Read, 0);  // disarms
    EXPECT_EQ(read(fd_, buf, 1), 1);
}

TEST_F(Seam, ARunOfFaultsFailsConsecutiveCalls) {
    seam::fail_nth(Op::Lock, 2, Fault::Fail, 3);
    std::vector<int> got;
    for (int i = 0; i < 6; ++i) {
        // A different byte each time, so a refusal comes from the fault and not from a byte
        // already held. The run starts at call 2 and lasts 3, which gives failures at calls 2, 3
        // and 4.
        got.push_back(lock_byte(fd_, 700 + i));
    }
    EXPECT_EQ(got, (std::vector<int>{0, -1, -1, -1, 0, 0}));
    seam::fail_nth(Op::Lock, 1, Fault::Fail, 5);
    EXPECT_EQ(lock_byte(fd_, 800), -1);
    seam::fail_nth(Op::Lock, 0);  // re-arming ends a run under way
    EXPECT_EQ(lock_byte(fd_, 801), 0);
}

TEST_F(Seam, DiskLimitStopsGrowthOnly) {
    seam::set_disk_limit(16);
    ASSERT_EQ(seek(fd_, 10, Whence::Start), 10);
    // From position 10 to the limit of 16 there is room for 6 of the 10 bytes.
    EXPECT_EQ(write(fd_, "abcdefghij", 10), 6) << "only the bytes below the limit";
    EXPECT_EQ(size(), 16);
    // At the limit a write stores nothing and returns 0, not the -1 of a failed call.
    EXPECT_EQ(write(fd_, "x", 1), 0);
    ASSERT_EQ(seek(fd_, 4, Whence::Start), 4);
    EXPECT_EQ(write(fd_, "abcdefghij", 10), 10) << "overwriting needs no room";

    seam::set_disk_limit(8);  // below the present size
    ASSERT_EQ(seek(fd_, 12, Whence::Start), 12);
    // The bytes from 12 to 16 exist already and may be overwritten though the limit is 8; the
    // other two would grow the file and are dropped.
    EXPECT_EQ(write(fd_, "abcdef", 6), 4);
    EXPECT_EQ(size(), 16);

    seam::set_disk_limit(-1);
    // The position is 16, the end of the file, so this write has to grow it to 18.
    EXPECT_EQ(write(fd_, "xy", 2), 2);
    EXPECT_EQ(size(), 18);
}

// The log holds what reached the disk in order: bytes as stored (a short
// write only its part, a failed one nothing), syncs that succeeded, marks.
TEST_F(Seam, RecordsWritesSyncsAndMarksInOrder) {
    std::vector<seam::IoEvent> streamed;
    seam::on_io_event([&](const seam::IoEvent& e) { streamed.push_back(e); });
    seam::record_io(true);
    ASSERT_EQ(seek(fd_, 4, Whence::Start), 4);
    ASSERT_EQ(write(fd_, "ab", 2), 2);
    seam::mark_io(7);
    ASSERT_EQ(flush_all(), 0);
    seam::fail_nth(Op::Write, 1, Fault::Short);
    // Follows the first write, so it starts at offset 6, and the fault lets only w and x through.
    ASSERT_EQ(write(fd_, "wxyz", 4), 2);
    seam::fail_nth(Op::Write, 1);
    EXPECT_EQ(write(fd_, "!", 1), -1);
    seam::fail_nth(Op::Sync, 1);
    EXPECT_NE(commit(fd_), 0);
    seam::record_io(false);
    // Recording is off by now, so this call is outside the log, which ends with the short write.
    EXPECT_EQ(write(fd_, "?", 1), -1) << "refused after the failed sync";
    // The callback holds a reference to the local vector and must not outlive this test.
    seam::on_io_event(nullptr);
    const std::vector<seam::IoEvent> log = seam::take_io_log();
    ASSERT_EQ(streamed.size(), log.size()) << "every event is streamed as it is logged";
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(streamed[i].kind, log[i].kind);
        EXPECT_EQ(streamed[i].bytes, log[i].bytes);
    }
    const uint64_t id = seam::file_id(name_.c_str());
    ASSERT_NE(id, 0u);
    // The write, the mark, the sync and the short write. Seeks are not logged, and neither are the
    // failed write and the failed sync.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].kind, seam::IoKind::Write);
    EXPECT_EQ(log[0].file, id);
    EXPECT_EQ(log[0].offset, 4);
    EXPECT_EQ(log[0].bytes, (std::vector<uint8_t>{'a', 'b'}));
    EXPECT_EQ(log[1].kind, seam::IoKind::Mark);
    // A mark carries its number in the offset field.
    EXPECT_EQ(log[1].offset, 7);
    EXPECT_EQ(log[2].kind, seam::IoKind::Sync);
    EXPECT_EQ(log[2].file, id);
    EXPECT_EQ(log[3].offset, 6);
    EXPECT_EQ(log[3].bytes, (std::vector<uint8_t>{'w', 'x'}));
    EXPECT_TRUE(seam::take_io_log().empty());
}

TEST_F(Seam, ControlledClockStepsAndWraps) {
    seam::set_clock(0xFFFFFFF0u, 0x10);
    // A reading returns the clock and then adds the step: 0xFFFFFFF0 plus 0x10 wraps to 0. The
    // second reading leaves 0x10, and 5 more gives 0x15.
    EXPECT_EQ(tick_count(), 0xFFFFFFF0u);
    EXPECT_EQ(tick_count(), 0u);
    seam::advance_clock(5);
    EXPECT_EQ(tick_count(), 0x15u);
    EXPECT_EQ(tick_count(), 0x25u);

    seam::set_clock(100);
    std::vector<uint32_t> hooked;
    // The hook reads the clock itself to show when it runs: 350 * 1000 + 250 means that the 250 ms
    // were added before it was called.
    seam::on_pause([&](uint32_t ms) { hooked.push_back(tick_count() * 1000 + ms); });
    pause(250);
    pause(0);
    EXPECT_EQ(tick_count(), 350u) << "a pause moves the controlled clock on";
    EXPECT_EQ(hooked, (std::vector<uint32_t>{350250, 350000}));
    EXPECT_EQ(seam::calls(Op::Pause), 2);

    seam::use_real_clock();
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t real = static_cast<uint32_t>(uint64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    // The unsigned difference stays right when the 32-bit count wraps. It also requires a tick no
    // earlier than the reading just taken.
    EXPECT_LT(tick_count() - real, 1000u);
}

TEST_F(Seam, ReportedValuesAndReset) {
    seam::set_version({3, 0});
    seam::set_free_clusters(3);
    seam::set_netware(true);
    seam::set_clock(42);
    seam::set_disk_limit(0);
    seam::fail_nth(Op::Alloc, 1);
    EXPECT_EQ(version().major, 3);
    EXPECT_EQ(version().minor, 0);
    EXPECT_EQ(free_clusters(name_.c_str()), 3);
    EXPECT_EQ(free_clusters(nullptr), 3) << "for every path";
    EXPECT_TRUE(tts_available());
    EXPECT_EQ(tick_count(), 42u);
    EXPECT_EQ(tick_count(), 42u);

    seam::clear_version();
    seam::clear_free_clusters();
    EXPECT_EQ(version().major, 7);
    EXPECT_GT(free_clusters(name_.c_str()), 3);

    // Set again after the separate clears, so that reset has something to undo.
    seam::set_version({3, 0});
    seam::set_free_clusters(3);
    seam::reset();
    EXPECT_EQ(version().major, 7);
    EXPECT_GT(free_clusters(name_.c_str()), 3);
    EXPECT_FALSE(tts_available());
    EXPECT_TRUE(seam::net_requests().empty());
    EXPECT_NE(tick_count(), 42u);
    ASSERT_EQ(seek(fd_, 0, Whence::End), 10);
    // With the limit of 0 still in force this would store nothing, and with the Alloc fault still
    // armed the block below would be null.
    EXPECT_EQ(write(fd_, "x", 1), 1);
    void* block = global_alloc(1);
    EXPECT_NE(block, nullptr);
    global_free(block);
    EXPECT_EQ(seam::calls(Op::Alloc), 1);
}

TEST_F(Seam, NetworkDoubleAnswersAndRecordsInOrder) {
    using seam::NetOp;
    using seam::NetRequest;
    seam::set_netware(true);
    EXPECT_TRUE(tts_available());
    EXPECT_EQ(default_connection(), 1);
    set_preferred_connection(3);
    tts_set_thresholds(0xFF, 0x12);
    tts_begin();
    tts_end();
    tts_abort();
    EXPECT_EQ(get_extended_attributes("f.db"), 0) << "nothing set yet";
    EXPECT_EQ(set_extended_attributes("f.db", 0x30), 0);
    EXPECT_EQ(get_extended_attributes("f.db"), 0x30);
    EXPECT_EQ(get_extended_attributes("g.db"), 0);
    // Queries are logged like changes, and a get logs 0 even when it answered 0x30. The two
    // threshold bytes share one value, the first in the low byte: 0xFF and 0x12 give 0x12FF.
    std::vector<NetRequest> want = {
        {NetOp::TtsAvailable},         {NetOp::DefaultConnection},
        {NetOp::PreferredConnection, 3}, {NetOp::TtsThresholds, 0x12FF},
        {NetOp::TtsBegin},             {NetOp::TtsEnd},
        {NetOp::TtsAbort},             {NetOp::GetAttributes, 0, "f.db"},
        {NetOp::SetAttributes, 0x30, "f.db"}, {NetOp::GetAttributes, 0, "f.db"},
        {NetOp::GetAttributes, 0, "g.db"},
    };
    EXPECT_EQ(seam::net_requests(), want);
    seam::clear_net_requests();
    EXPECT_TRUE(seam::net_requests().empty());
    seam::reset();
    // The reset also switched the network off, so it has to come back before the attribute can be
    // asked for.
    seam::set_netware(true);
    EXPECT_EQ(get_extended_attributes("f.db"), 0) << "reset forgets the attributes";
}

TEST_F(Seam, CountsAndFaultsHoldAcrossThreads) {
    constexpr int kThreads = 8, kEach = 5000;
    // The fault sits at call 20000 of 40000, in the middle of the threads' work. A lost count
    // would show in the total, and a fault handed out twice in the failures.
    seam::fail_nth(Op::Alloc, kThreads * kEach / 2);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                void* b = global_alloc(8);
                if (!b) ++failures;
                global_free(b);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(seam::calls(Op::Alloc), kThreads * kEach);
    EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace nol::os
