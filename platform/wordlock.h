// A mutex in one word, for locks taken on every call and almost never
// contended: one atomic exchange each way, and a wait on the word (a futex)
// only while another thread holds it. State 0 free, 1 held, 2 held with
// threads waiting. Constant-initialised, so usable before and after other
// static objects live.
#pragma once

#include <atomic>

namespace nol::os {

class WordLock {
public:
    constexpr WordLock() = default;
    void lock() {
        int free = 0;
        if (!state_.compare_exchange_strong(free, 1, std::memory_order_acquire)) wait_for(free);
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
    }

private:
    void wait_for(int seen) {
        // Mark the lock wanted, then sleep until the holder lets go.
        if (seen != 2) seen = state_.exchange(2, std::memory_order_acquire);
        while (seen != 0) {
            state_.wait(2, std::memory_order_relaxed);
            seen = state_.exchange(2, std::memory_order_acquire);
        }
    }
    std::atomic<int> state_{0};
};

}  // namespace nol::os
