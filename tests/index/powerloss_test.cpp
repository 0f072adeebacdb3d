// The power-loss test: the mixed workload runs once with every write and
// sync recorded; then, at every sync of the file, the files a power cut
// there may leave are rebuilt (each file as of its last completed sync,
// plus every prefix and some random subsets of the writes made since, as a
// disk may keep any of them; the journal beside it too, once there is one),
// opened and judged:
// - sound: the structure checker finds nothing;
// - no acknowledged item lost: every item of the last state a call
//   acknowledged as durable (each call in modes 3 and 4 and shared, CFLUSH
//   and close in mode 0) is there, unless a call since changed it;
// - no torn change: every item found is whole in one of the states between
//   that one and the state after the call in flight.
//
// The figures are printed per mode and demanded; NOLDB3_POWERLOSS_STRICT=0
// only counts. NOLDB3_POWERLOSS_CALLS sets the length of the workload (the
// default keeps the test quick; a long run takes tens of thousands of
// images).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "crash_images.h"

namespace index_test {
namespace {

namespace seam = nol::os::seam;

struct Mode {
    const char* name;
    char open;
    int16_t filemode;  // -1: what the open sets
    bool flush;        // CFLUSH every tenth call; only it and close promise durability
    // Closed and opened again halfway: the second half commits into a
    // journal that kept its length, over the records of the first period.
    bool reopen;
};

const Mode kModes[] = {{"Mode3", 'E', 3, false, false},
                       {"Mode4", 'E', 4, false, false},
                       {"Shared", 'S', -1, false, true},
                       {"Mode0Flush", 'E', 0, true, false}};

const bool kStrict = [] {
    const char* e = std::getenv("NOLDB3_POWERLOSS_STRICT");
    return e == nullptr || std::string(e) != "0";
}();

int workload_calls() {
    const char* v = std::getenv("NOLDB3_POWERLOSS_CALLS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 40;
}

// The marks of the log: the workload begins, and call n (1-based) returned.
constexpr int64_t kStartMark = 0;

class PowerLoss : public IndexFile, public testing::WithParamInterface<int> {
protected:
    const Mode& mode() const { return kModes[GetParam()]; }

    void record() {
        seam::reset();
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        std::remove(file_.c_str());
        seam::take_io_log();
        seam::record_io(true);
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), mode().open, 1, kKeys), 0);
        if (mode().filemode >= 0) {
            ASSERT_EQ(CSETFILE(&h_, mode().filemode), 0);
        }
        h_.dbmode = 1;  // emptied nodes are removed
        seam::mark_io(kStartMark);
        Items present;
        ack_.start(present);
        const int n = workload_calls();
        for (int i = 0; i < n; ++i) {
            if (mode().reopen && i == n / 2) {
                // Within call i: what the close makes durable was acknowledged.
                ASSERT_EQ(MCLOSE(&h_), 0);
                ASSERT_EQ(BOPEN(&h_, file_.c_str(), mode().open, 2, kKeys), 0);
                h_.dbmode = 1;
            }
            const Step step = run_step(&h_, i, present, mode().flush);
            ASSERT_EQ(step.rc, 0) << "call " << i;
            apply_step(step, &present);
            ack_.add(present, !mode().flush || step.what == Step::Flush);
            seam::mark_io(i + 1);
        }
        ASSERT_EQ(MCLOSE(&h_), 0);
        ack_.add(present, true);
        seam::mark_io(n + 1);
        seam::record_io(false);
        log_ = seam::take_io_log();
        tracked_ = tracked_files(file_, log_);
    }

    void replay(Figures* fig) {
        std::mt19937 rng(static_cast<uint32_t>(GetParam()) * 7919u + 1u);
        CrashImages images(tracked_, path("crash.idx"));
        LogReplay r;
        r.play(log_, tracked_, [&] {
            if (HasFatalFailure()) return;
            images.crash_at(r.durable, r.unsynced, r.owner, ack_.allowed(r.calls_done), &rng, fig);
        });
        if (HasFatalFailure()) return;
        EXPECT_TRUE(r.unsynced.empty()) << "writes after the last sync";
        // What the log rebuilt is what the disk holds after the close.
        EXPECT_TRUE(nol::test::read_file(file_) == r.durable[0]) << "the log does not rebuild the file";
    }

    Acknowledged ack_;  // the last state: after the close
    std::vector<seam::IoEvent> log_;
    std::vector<Tracked> tracked_;
};

TEST_P(PowerLoss, EveryCrashImageIsSoundAndKeepsWhatWasAcknowledged) {
    record();
    if (HasFatalFailure()) return;
    Figures fig;
    replay(&fig);
    if (HasFatalFailure()) return;
    std::printf("power loss %s, %d calls: %s\n", mode().name, workload_calls(), fig.text().c_str());
    EXPECT_GT(fig.images, 0);
    EXPECT_GT(fig.sound, 0) << "the file after each completed sync is sound";
    if (kStrict) fig.expect_clean();
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLoss, testing::Range(0, 4),
                         [](const auto& info) { return std::string(kModes[info.param].name); });

}  // namespace
}  // namespace index_test
