#include "storage/library.h"

namespace nol {

thread_local int ApiGuard::depth_ = 0;

constinit LibraryLock ApiGuard::lock_;

void LibraryLock::wait_for(int seen) {
    // Mark the lock wanted, then sleep until the holder lets go.
    if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
    while (seen != 0) {
        state_.wait(2, std::memory_order_relaxed);
        seen = state_.exchange(2, std::memory_order_acquire);
    }
}

int16_t g_diskstatus NOL_GUARDED_BY(ApiGuard::library_lock()) = 0;

}  // namespace nol
