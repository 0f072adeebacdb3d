// The record lock's back-off, shared by every call of the library.
#include "database/retry.h"

namespace nol {
namespace {

uint16_t g_backoff = 0;

}  // namespace

void wait_lock_backoff(uint32_t t0) {
    const uint32_t until = t0 + g_backoff;
    for (uint32_t now = os::tick_count(); static_cast<int32_t>(now - until) < 0;
         now = os::tick_count())
        os::pause(until - now);
    g_backoff = static_cast<uint16_t>((g_backoff + kBackoffStepMs) % kBackoffCycleMs);
}

void reset_lock_backoff() { g_backoff = 0; }

uint16_t lock_backoff() { return g_backoff; }

}  // namespace nol
