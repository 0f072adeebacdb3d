// Retry deadlines and the lock back-off on the controlled clock.
#include <noldb3.h>

#include <cstring>
#include <vector>

#include "database/retry.h"
#include "test_support.h"

namespace {

namespace seam = nol::os::seam;
using seam::Op;

// The handle is never opened: these tests only read and set its dbflags, so a zeroed block is
// enough.
class Retry : public nol::test::TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        std::memset(&db_, 0, sizeof db_);
        // The back-off step outlives a call, so one left by an earlier test would shift the
        // sequence expected below.
        nol::reset_lock_backoff();
    }
    DBHANDLE db_;
};

TEST_F(Retry, BusyAttemptsRepeatWithPausesUntilFifteenSecondsAcrossTheWrap) {
    // The second start is 7001 ticks before the counter wraps to 0, so the wait runs across the
    // wrap; the unsigned subtraction below still gives the elapsed time.
    for (uint32_t start : {0u, 0xFFFFFFFFu - 7000u}) {
        SCOPED_TRACE(start);
        seam::reset();
        seam::set_clock(start);
        db_.dbflags = DBF_RETRY;
        int attempts = 0;
        EXPECT_EQ(nol::retry_while(db_.dbflags, KR_BUSY, [&] { ++attempts; return KR_BUSY; }), KR_BUSY);
        const uint32_t waited = nol::os::tick_count() - start;
        EXPECT_GE(waited, nol::kRetryMs);
        EXPECT_LT(waited, nol::kRetryMs + 2 * nol::kRetryPauseMs);
        EXPECT_EQ(seam::calls(Op::Pause), attempts - 1) << "a pause between two attempts";
    }

    seam::set_clock(100);
    int attempts = 0;
    // Busy on attempts 1 and 2, then 0 on the third, which ends the loop.
    auto twice = [&] { return ++attempts < 3 ? KR_BUSY : int16_t{0}; };
    EXPECT_EQ(nol::retry_while(db_.dbflags, KR_BUSY, twice), 0);
    EXPECT_EQ(attempts, 3);

    attempts = 0;
    EXPECT_EQ(nol::retry_while(db_.dbflags, KR_BUSY, [&] { ++attempts; return KR_LOCKED; }), KR_LOCKED);
    EXPECT_EQ(attempts, 1) << "only the busy status is retried";

    db_.dbflags = 0;
    attempts = 0;
    EXPECT_EQ(nol::retry_while(db_.dbflags, KR_BUSY, [&] { ++attempts; return KR_BUSY; }), KR_BUSY);
    EXPECT_EQ(attempts, 1) << "without DBF_RETRY";
}

TEST_F(Retry, BackoffCyclesAcrossCallsAndWaitsFromItsStart) {
    // 256 ticks before the wrap: the waits of 100 and 200 add up to 300, so the third call crosses
    // it.
    seam::set_clock(0xFFFFFF00u);
    std::vector<uint32_t> waited;
    for (int i = 0; i < 7; ++i) {
        const uint32_t t0 = nol::os::tick_count();
        nol::wait_lock_backoff(t0);
        waited.push_back(nol::os::tick_count() - t0);
    }
    EXPECT_EQ(waited, (std::vector<uint32_t>{0, 100, 200, 300, 400, 0, 100}));

    // Time already spent since t0 counts against the wait.
    const uint32_t t0 = nol::os::tick_count();
    // The next step is 200, and with 150 already gone only 50 more are waited; the stored step
    // then moves on to 300.
    seam::advance_clock(150);
    nol::wait_lock_backoff(t0);
    EXPECT_EQ(nol::os::tick_count() - t0, 200u);
    EXPECT_EQ(nol::lock_backoff(), 300);
}

}  // namespace
