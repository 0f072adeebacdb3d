// The fault sweep: a mixed workload (adds of 0..2000 data bytes, changes,
// deletes, with splits and the removal of emptied nodes) runs again and
// again while the n-th write, sync, read or allocation fails, once or from
// then on, for every n of the workload (every few n where it is long).
//
// Every outcome must be: no crash or hang, and the call that met the fault
// reports a failure. With a fault that passes, the workload goes on, and
// after its close and a reopen the file is sound and holds every item
// acknowledged and none acknowledged as deleted. With a fault that stays,
// the file afterwards opens or is refused with a status; once the fault is
// lifted and the file reopened it is sound with everything acknowledged
// too (NOLDB3_JOURNAL_STRICT=0 only counts it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "mixed_workload.h"

namespace index_test {
namespace {

using nol::os::seam::Op;

struct Mode {
    const char* name;
    char open;
    int16_t filemode;  // -1: what the open sets
    bool flush;        // CFLUSH every few calls
};

const Mode kModes[] = {{"Mode3", 'E', 3, false},
                       {"Mode0Flush", 'E', 0, true},
                       {"Mode4", 'E', 4, false},
                       {"Shared", 'S', -1, false}};
const std::pair<Op, const char*> kOps[] = {
    {Op::Write, "Write"}, {Op::Sync, "Sync"}, {Op::Read, "Read"}, {Op::Alloc, "Alloc"}};

// Every point must show all of it: a status code from every call, the
// handle let go, the failing call failed and, for a transient fault, the
// file sound with what was acknowledged. NOLDB3_SWEEP_STRICT=0 only counts,
// for a look at the figures of a change that breaks the bar.
const bool kStrict = [] {
    const char* e = std::getenv("NOLDB3_SWEEP_STRICT");
    return e == nullptr || std::string(e) != "0";
}();

// A fault that stays leaves, once lifted, a file that opens, is sound and
// holds everything acknowledged. NOLDB3_JOURNAL_STRICT=0 only counts.
const bool kPersistentBar = [] {
    const char* e = std::getenv("NOLDB3_JOURNAL_STRICT");
    return e == nullptr || std::string(e) != "0";
}();

constexpr int kCalls = 90;      // calls of the workload
constexpr int kMaxPoints = 60;  // fault points tried per sweep at most

struct Figures {
    int points = 0;
    int failed_call = 0;     // the call that met the fault failed
    int silent = 0;          // the call that met the fault returned 0
    int unsound = 0;         // after close and reopen
    int lost = 0;            // acknowledged items missing or wrong
    int resurrected = 0;     // acknowledged deletes undone
    int refused_reopen = 0;  // the reopen refused with a status
    int left_open = 0;  // no close let the handle go
};

class FaultSweep : public IndexFile,
                   public testing::WithParamInterface<std::tuple<int, int, bool>> {
protected:
    const Mode& mode() const { return kModes[std::get<0>(GetParam())]; }
    Op op() const { return kOps[std::get<1>(GetParam())].first; }
    bool persistent() const { return std::get<2>(GetParam()); }

    // Runs the workload on a new file; with n > 0 the n-th call of op()
    // fails. Returns the calls of op() the workload made.
    int64_t run(int n, Figures* fig) {
        nol::os::seam::reset();
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        std::remove(file_.c_str());
        EXPECT_EQ(BCREATE(&h_, file_.c_str(), mode().open, 1, kKeys), 0);
        if (mode().filemode >= 0) {
            EXPECT_EQ(CSETFILE(&h_, mode().filemode), 0);
        }
        h_.dbmode = 1;  // emptied nodes are removed
        const int64_t base = nol::os::seam::calls(op());
        if (n > 0) {
            if (persistent())
                nol::os::seam::fail_from(op(), n);
            else
                nol::os::seam::fail_nth(op(), n);
        }
        Items present;
        std::set<Key> deleted, unsure;
        bool met = false;
        for (int i = 0; i < kCalls; ++i) {
            const int64_t before = nol::os::seam::calls(op());
            const Step step = run_step(&h_, i, present, mode().flush);
            const int16_t rc = step.rc;
            const int64_t after = nol::os::seam::calls(op());
            if (n > 0 && !met && before < base + n && after >= base + n) {
                met = true;
                if (rc == 0) {
                    ++fig->silent;
                    if (kStrict) {
                        ADD_FAILURE() << "point " << n << ": call " << i << " (" << step.what
                                      << ") returned 0";
                    }
                } else
                    ++fig->failed_call;
            }
            if (step.what == Step::Flush) continue;
            EXPECT_STRNE(KRSTATUSTEXT(rc < 0 ? rc : 0), "unknown status code") << rc;
            if (rc != 0) {
                // Which state the item is in is not promised.
                present.erase(step.key);
                deleted.erase(step.key);
                unsure.insert(step.key);
                continue;
            }
            if (step.what == Step::Delete) deleted.insert(step.key);
            apply_step(step, &present);
        }
        const int64_t made = nol::os::seam::calls(op()) - base;
        if (n == 0) {
            EXPECT_EQ(MCLOSE(&h_), 0);
            return made;
        }
        if (!met) ++fig->failed_call;  // the point lay in the close
        if (!persistent()) {
            // A close the fault failed is tried again, as a program would.
            if (MCLOSE(&h_) != 0 && CHECKPSP(&h_) == 'O') {
                nol::os::seam::reset();
                MCLOSE(&h_);
            }
        } else {
            if (MCLOSE(&h_) != 0 && CHECKPSP(&h_) == 'O') {
                // The disk is replaced; the handle can let go now.
                nol::os::seam::reset();
                MCLOSE(&h_);
            }
        }
        nol::os::seam::reset();
        if (CHECKPSP(&h_) == 'O') {
            ++fig->left_open;
            if (kStrict) {
                ADD_FAILURE() << "the handle stays open at point " << n;
            }
            // Let go of it by hand, so the next point starts afresh.
            CLRBCB(&h_);
            CLRSHRBYTE(&h_, h_.shrslot);
            MSHRCLOSE(&h_);
            SETPSP(&h_, 'C');
            ENDCURS(&h_);
        }
        check_after(n, present, deleted, fig);
        return made;
    }

    void check_after(int n, const std::map<Key, Bytes>& present, const std::set<Key>& deleted,
                     Figures* fig) {
        const int16_t rc = open(&h_, 'E');
        EXPECT_STRNE(KRSTATUSTEXT(rc), "unknown status code");
        // The whole bar: every file sound, with all acknowledged.
        const bool bar = persistent() ? kPersistentBar : kStrict;
        if (rc != 0) {
            ++fig->refused_reopen;
            // Only a file whose writes stayed failed, or whose last sync
            // failed, may be refused.
            if (kStrict) {
                EXPECT_TRUE(persistent() || op() == Op::Sync) << "point " << n << ": " << rc;
            }
            if (persistent() && kPersistentBar) {
                ADD_FAILURE() << "point " << n << ": the reopen was refused with " << rc;
            }
            return;
        }
        nol::TreeReport r = nol::check_structure(&h_);
        if (!r.sound()) {
            ++fig->unsound;
            if (bar) {
                ADD_FAILURE() << "point " << n << ": " << nol::describe(r);
            }
        }
        if (r.sound()) {
            for (const auto& [key, d] : present) {
                int16_t got = CFIND(&h_, kStr, key.first.c_str(), key.second, buf_, sizeof buf_);
                if (got != 0 || Bytes(buf_, buf_ + h_.reqdatalen) != d) {
                    ++fig->lost;
                    if (bar) {
                        ADD_FAILURE() << "point " << n << ": " << key.first << "/" << key.second
                                      << " lost (" << got << ")";
                    }
                }
            }
            for (const auto& key : deleted) {
                if (CFIND(&h_, kStr, key.first.c_str(), key.second, buf_, sizeof buf_) == 0) {
                    ++fig->resurrected;
                    if (bar) {
                        ADD_FAILURE() << "point " << n << ": " << key.first << "/" << key.second
                                      << " deleted but back";
                    }
                }
            }
        }
        MCLOSE(&h_);
    }
};

TEST_P(FaultSweep, EveryPointFailsItsCallAndLosesNothingAcknowledged) {
    Figures fig;
    const int64_t points = run(0, &fig);
    const int64_t stride = std::max<int64_t>(1, (points + kMaxPoints - 1) / kMaxPoints);
    for (int64_t n = 1; n <= points; n += stride) {
        ++fig.points;
        run(static_cast<int>(n), &fig);
        if (HasFatalFailure()) return;
    }
    if (kStrict) {
        EXPECT_EQ(fig.silent, 0) << "failures reported as success";
    }
    std::printf(
        "fault sweep %s %s %s: %lld points in the workload, %d tried: "
        "%d calls failed, %d reported success, %d unsound, %d items lost, "
        "%d deletes undone, %d reopens refused, %d handles left open\n",
        mode().name, kOps[std::get<1>(GetParam())].second,
        persistent() ? "persistent" : "transient", static_cast<long long>(points), fig.points,
        fig.failed_call, fig.silent, fig.unsound, fig.lost, fig.resurrected, fig.refused_reopen, fig.left_open);
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultSweep,
                         testing::Combine(testing::Range(0, 4), testing::Range(0, 4),
                                          testing::Bool()),
                         [](const auto& info) {
                             return std::string(kModes[std::get<0>(info.param)].name) +
                                    kOps[std::get<1>(info.param)].second +
                                    (std::get<2>(info.param) ? "Persistent" : "Transient");
                         });

}  // namespace
}  // namespace index_test

namespace index_test {
namespace {

// A splitting add that fails on a write puts back every node it changed,
// also those the cache had to let go of on the way (two
// buffers) and those written straight to the file (no buffers).
class FailedAdd : public IndexFile, public testing::WithParamInterface<std::tuple<int, int16_t>> {
protected:
    void TearDown() override {
        IndexFile::TearDown();
        nol::os::seam::reset();
        KRBUFNUM(10);
    }
};

TEST_P(FailedAdd, LeavesTheTreeAsBefore) {
    const auto [buffers, filemode] = GetParam();
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(KRBUFNUM(static_cast<int16_t>(buffers)), 0);
    using nol::os::seam::Op;
    // n = 0: the add's own writes counted; then each few of them fails.
    int64_t writes = 0;
    for (int64_t n = 0; n <= writes; n += std::max<int64_t>(1, writes / 6)) {
        SCOPED_TRACE(n);
        std::remove(file_.c_str());
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', 1, kKeys), 0);
        ASSERT_EQ(CSETFILE(&h_, filemode), 0);
        for (int i = 0; i < 20; ++i) ASSERT_EQ(add("k" + std::to_string(i), i, data_of(i, 300)), 0);
        const int64_t base = nol::os::seam::calls(Op::Write);
        if (n > 0) nol::os::seam::fail_nth(Op::Write, static_cast<int>(n));
        const int16_t rc = add("k15", 99, data_of(99, 2000));
        if (n == 0) {
            ASSERT_EQ(rc, 0);
            writes = nol::os::seam::calls(Op::Write) - base;
            ASSERT_GT(writes, 0);
            ASSERT_EQ(MCLOSE(&h_), 0);
            continue;
        }
        // A write-back the add needed no more (while it stepped back to
        // the item's first piece) may fail without failing the add: the
        // buffer stays dirty and the close writes it.
        nol::os::seam::reset();
        ASSERT_EQ(MCLOSE(&h_), 0);

        ASSERT_EQ(open(&h_, 'E'), 0);
        EXPECT_EQ(item_count(&h_), rc == 0 ? 21 : 20);
        for (int i = 0; i < 20; ++i) {
            const std::string key = "k" + std::to_string(i);
            EXPECT_EQ(CFIND(&h_, kStr, key.c_str(), i, buf_, sizeof buf_), 0) << key;
            EXPECT_EQ(got(h_), data_of(i, 300)) << key;
        }
        EXPECT_EQ(CFIND(&h_, kStr, "k15", 99, buf_, sizeof buf_) == 0, rc == 0);
        ASSERT_EQ(MCLOSE(&h_), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Caches, FailedAdd,
                         testing::Combine(testing::Values(0, 2, 10),
                                          testing::Values(int16_t{0}, int16_t{3})),
                         [](const auto& info) {
                             return std::to_string(std::get<0>(info.param)) + "BuffersMode" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace index_test

namespace index_test {
namespace {

// Each handle keeps its own record of a bracket's first images: a failed
// add on one file, while a bracket of another file is open, puts back its
// own nodes only, and a failed bracket end of the other file, while both
// were open, puts back that file's.
class FailedAddBesideAnotherBracket : public IndexFile {
protected:
    void TearDown() override {
        nol::os::seam::reset();
        if (other_open_) {
            EXPECT_EQ(MCLOSE(&other_), 0);
        }
        IndexFile::TearDown();
    }
    IDXFILE other_{};
    bool other_open_ = false;
};

TEST_F(FailedAddBesideAnotherBracket, PutsBackOnlyItsOwnNodes) {
    using nol::os::seam::Op;
    const std::string other_file = path("other.idx");
    ASSERT_EQ(BCREATE(&other_, other_file.c_str(), 'E', 1, kKeys), 0);
    other_open_ = true;
    for (IDXFILE* h : {&h_, &other_}) {
        ASSERT_EQ(CSETFILE(h, 3), 0);
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(add(h, kStr, "k" + std::to_string(i), i, data_of(i, 300)), 0);
    }
    // What a search for the item that fails to go in finds without it.
    const int16_t absent = CFIND(&h_, kStr, "k15", 99, buf_, sizeof buf_);
    ASSERT_EQ(absent, CFIND(&other_, kStr, "k15", 99, buf_, sizeof buf_));
    ASSERT_GT(absent, 0);
    // The other file's bracket is open around both failures.
    ASSERT_EQ(STRTWRIT(&other_), 0);
    ASSERT_EQ(add(&other_, kStr, "in-bracket", 1, data_of(1, 2000)), 0);
    nol::os::seam::fail_nth(Op::Write, 1);
    EXPECT_NE(add("k15", 99, data_of(99, 2000)), 0);
    nol::os::seam::reset();
    ASSERT_EQ(add(&other_, kStr, "after", 2, data_of(2, 2000)), 0);
    ASSERT_EQ(ENDWRIT(&other_), 0);
    // Both brackets open, this file's begun last: the other file's changes
    // are its own to put back when its bracket end fails.
    ASSERT_EQ(STRTWRIT(&other_), 0);
    ASSERT_EQ(STRTWRIT(&h_), 0);
    ASSERT_EQ(add(&other_, kStr, "k15", 99, data_of(99, 2000)), 0);
    ASSERT_EQ(add("k16", 98, data_of(98, 300)), 0);
    ASSERT_EQ(ENDWRIT(&h_), 0);
    nol::os::seam::fail_nth(Op::Write, 1);
    EXPECT_NE(ENDWRIT(&other_), 0);
    nol::os::seam::reset();

    EXPECT_EQ(CFIND(&h_, kStr, "k15", 99, buf_, sizeof buf_), absent);
    EXPECT_EQ(CFIND(&h_, kStr, "k16", 98, buf_, sizeof buf_), 0);
    EXPECT_EQ(CFIND(&other_, kStr, "k15", 99, buf_, sizeof buf_), absent);
    for (const char* key : {"in-bracket", "after"})
        EXPECT_EQ(CFIND(&other_, kStr, key, key[0] == 'i' ? 1 : 2, buf_, sizeof buf_), 0) << key;
    for (int i = 0; i < 20; ++i) {
        const std::string key = "k" + std::to_string(i);
        for (IDXFILE* h : {&h_, &other_}) {
            EXPECT_EQ(CFIND(h, kStr, key.c_str(), i, buf_, sizeof buf_), 0) << key;
            EXPECT_EQ(got(*h), data_of(i, 300)) << key;
        }
    }
    EXPECT_EQ(item_count(&h_), 21);
    EXPECT_EQ(item_count(&other_), 22);
}

}  // namespace
}  // namespace index_test
