// The library-wide lock: outermost calls of different threads never
// overlap, and a call may enter other exported calls on its own thread.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/library.h"

namespace {

TEST(ApiGuard, SerialisesThreadsAndAllowsNesting) {
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0;  // deliberately unsynchronised: the guard protects it
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            nol::ApiGuard outer;
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            {
                nol::ApiGuard nested;  // an exported call calling another
                ++counter;
            }
            inside.fetch_sub(1);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, 8 * 20000);
}

}  // namespace
