// Retries of the database calls: a call that finds the file busy is tried
// again until 15 seconds after it began, when the database asked for it.
// Deadlines are points on the wrapping 32-bit tick count, compared by
// difference, so a wait that spans the wrap neither ends at once nor runs
// forever.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "platform/platform.h"

namespace nol {

inline constexpr uint32_t kRetryMs = 15000;     // busy files, with DBF_RETRY
inline constexpr uint32_t kLockPhaseMs = 5000;  // a record lock, any failure
inline constexpr uint32_t kRetryPauseMs = 50;   // between two busy attempts
inline constexpr uint16_t kBackoffStepMs = 100;
inline constexpr uint16_t kBackoffCycleMs = 500;  // 0, 100, ..., 400, 0, ...

class Deadline {
public:
    explicit Deadline(uint32_t ms) : at_(os::tick_count() + ms) {}
    // Whether `now` lies before the deadline.
    bool after(uint32_t now) const { return static_cast<int32_t>(now - at_) < 0; }
    bool pending() const { return after(os::tick_count()); }

private:
    uint32_t at_;
};

// Runs `attempt` and, while it reports `busy` and the database flags ask
// for retries, runs it again after a short pause until kRetryMs have passed.
template <typename Attempt>
int16_t retry_while(int16_t flags, int16_t busy, Attempt attempt) {
    const Deadline deadline(kRetryMs);
    int16_t r = attempt();
    while (r == busy && (flags & DBF_RETRY) && deadline.pending()) {
        os::pause(kRetryPauseMs);
        r = attempt();
    }
    return r;
}

// Waits the library-wide lock back-off from `t0` on, then moves the
// back-off one step on: 100, 200, 300, 400, 0, 100, ... across all calls.
void wait_lock_backoff(uint32_t t0);
// Tests: the back-off starts again from 0.
void reset_lock_backoff();
uint16_t lock_backoff();

}  // namespace nol
