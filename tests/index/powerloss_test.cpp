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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mixed_workload.h"
#include "platform/seam.h"
#include "storage/journal.h"

namespace index_test {
namespace {

namespace seam = nol::os::seam;

struct Mode {
    const char* name;
    char open;
    int16_t filemode;  // -1: what the open sets
    bool flush;        // CFLUSH every tenth call; only it and close promise durability
};

const Mode kModes[] = {{"Mode3", 'E', 3, false},
                       {"Mode4", 'E', 4, false},
                       {"Shared", 'S', -1, false},
                       {"Mode0Flush", 'E', 0, true}};

const bool kStrict = [] {
    const char* e = std::getenv("NOLDB3_POWERLOSS_STRICT");
    return e == nullptr || std::string(e) != "0";
}();

int workload_calls() {
    const char* v = std::getenv("NOLDB3_POWERLOSS_CALLS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 40;
}

constexpr int kMaxPrefixes = 40;  // prefixes of one window at most, spread over it
constexpr int kSubsets = 6;       // random subsets of one window

// The marks of the log: the workload begins, and call n (1-based) returned.
constexpr int64_t kStartMark = 0;

using File = std::vector<uint8_t>;

void apply(File* file, const seam::IoEvent& w) {
    const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
    if (file->size() < end) file->resize(end);
    std::copy(w.bytes.begin(), w.bytes.end(), file->begin() + w.offset);
}

struct Figures {
    int images = 0;
    int sound = 0;    // opened, sound, nothing lost, nothing torn
    int damaged = 0;  // opened, the structure checker found faults
    std::map<int16_t, int> refused;  // the open's status
    int lost_images = 0;
    int lost_in_sound = 0;  // of them, files the checker found sound
    int64_t lost_items = 0;
    int torn_images = 0;
    int64_t torn_items = 0;
};

class PowerLoss : public IndexFile, public testing::WithParamInterface<int> {
protected:
    const Mode& mode() const { return kModes[GetParam()]; }

    void SetUp() override {
        IndexFile::SetUp();
        scratch_ = path("crash.idx");
    }

    // A file the log tracks: its inode and the name beside the index file.
    struct Tracked {
        uint64_t id;
        std::string suffix;  // behind the index file's name
    };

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
        states_ = {present};
        durable_ = {true};
        const int n = workload_calls();
        for (int i = 0; i < n; ++i) {
            const Step step = run_step(&h_, i, present, mode().flush);
            ASSERT_EQ(step.rc, 0) << "call " << i;
            apply_step(step, &present);
            states_.push_back(present);
            durable_.push_back(!mode().flush || step.what == Step::Flush);
            seam::mark_io(i + 1);
        }
        ASSERT_EQ(MCLOSE(&h_), 0);
        states_.push_back(present);
        durable_.push_back(true);
        seam::mark_io(n + 1);
        seam::record_io(false);
        log_ = seam::take_io_log();
        tracked_ = {{seam::file_id(file_.c_str()), ""}};
        const std::string journal = nol::journal::name_for(file_);
        if (const uint64_t id = seam::file_id(journal.c_str()); id != 0)
            tracked_.push_back({id, journal.substr(file_.size())});
    }

    // The versions of every key the states first..last hold (nullopt:
    // absent), and whether the first of them holds it.
    using Versions = std::map<Key, std::vector<std::optional<Bytes>>>;
    Versions versions(size_t first, size_t last) const {
        std::set<Key> keys;
        for (size_t s = first; s <= last; ++s)
            for (const auto& [k, d] : states_[s]) keys.insert(k);
        Versions v;
        for (const Key& k : keys) {
            auto& list = v[k];
            for (size_t s = first; s <= last; ++s) {
                auto it = states_[s].find(k);
                list.push_back(it == states_[s].end() ? std::nullopt : std::optional<Bytes>(it->second));
            }
        }
        return v;
    }

    static bool allows(const std::vector<std::optional<Bytes>>& list, const std::optional<Bytes>& d) {
        for (const auto& v : list)
            if (v == d) return true;
        return false;
    }

    // Writes the image's files beside a scratch index file, opens it and
    // judges it against the versions allowed.
    void judge(const std::vector<File>& files, const Versions& allowed, Figures* fig) {
        ++fig->images;
        for (size_t f = 0; f < tracked_.size(); ++f) {
            const std::string name = scratch_ + tracked_[f].suffix;
            std::remove(name.c_str());
            if (files[f].empty() && f > 0) continue;
            std::FILE* out = std::fopen(name.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(files[f].data(), 1, files[f].size(), out), files[f].size());
            std::fclose(out);
        }
        IDXFILE h{};
        const int16_t rc = BOPEN(&h, scratch_.c_str(), 'E', 2, kKeys);
        if (rc != 0) {
            ++fig->refused[rc];
            if (CHECKPSP(&h) == 'O') MCLOSE(&h);
            return;
        }
        const bool sound = nol::check_structure(&h).sound();
        if (!sound) ++fig->damaged;
        std::map<Key, int> seen;
        int64_t lost = 0, torn = 0;
        int64_t steps = 0;
        for (int16_t got = CFIRST(&h, kStr, buf_, sizeof buf_); got == 0 && steps < 1000000;
             got = CNEXT(&h, kStr, buf_, sizeof buf_), ++steps) {
            const Key k{key_of(h), h.reqrcval};
            const Bytes d = got_data(h);
            auto it = allowed.find(k);
            if (++seen[k] > 1 || it == allowed.end() || !allows(it->second, d)) ++torn;
        }
        for (const auto& [k, list] : allowed)
            if (!seen.count(k) && !allows(list, std::nullopt)) ++lost;
        MCLOSE(&h);
        if (lost > 0) {
            ++fig->lost_images;
            fig->lost_items += lost;
            if (sound) ++fig->lost_in_sound;
        }
        if (torn > 0) {
            ++fig->torn_images;
            fig->torn_items += torn;
        }
        if (sound && lost == 0 && torn == 0) ++fig->sound;
    }

    Bytes got_data(const IDXFILE& h) const {
        return Bytes(buf_, buf_ + (h.reqdatalen > 0 ? h.reqdatalen : 0));
    }

    // The images a power cut just before this sync may leave: `durable`
    // plus prefixes and random subsets of `window` (writes, in order).
    void crash_at(const std::vector<File>& durable, const std::vector<const seam::IoEvent*>& window,
                  const std::vector<size_t>& owner, size_t calls_done, std::mt19937* rng,
                  Figures* fig) {
        size_t first = calls_done;
        while (!durable_[first]) --first;
        const Versions allowed = versions(first, std::min(calls_done + 1, states_.size() - 1));
        const size_t w = window.size();
        std::vector<std::vector<bool>> subsets;
        const size_t prefixes = std::min<size_t>(w + 1, kMaxPrefixes);
        for (size_t p = 0; p < prefixes; ++p) {
            const size_t len = prefixes == 1 ? 0 : p * w / (prefixes - 1);
            std::vector<bool> keep(w, false);
            for (size_t i = 0; i < len; ++i) keep[i] = true;
            subsets.push_back(keep);
        }
        for (int s = 0; w >= 2 && s < kSubsets; ++s) {
            std::vector<bool> keep(w);
            for (size_t i = 0; i < w; ++i) keep[i] = ((*rng)() & 1) != 0;
            subsets.push_back(keep);
        }
        for (const auto& keep : subsets) {
            std::vector<File> files = durable;
            for (size_t i = 0; i < w; ++i)
                if (keep[i]) apply(&files[owner[i]], *window[i]);
            judge(files, allowed, fig);
            if (HasFatalFailure()) return;
        }
    }

    void replay(Figures* fig) {
        std::mt19937 rng(static_cast<uint32_t>(GetParam()) * 7919u + 1u);
        std::vector<File> durable(tracked_.size());
        // Every tracked file's unsynced writes, in the order they were made,
        // with the file they went to.
        std::vector<const seam::IoEvent*> unsynced;
        std::vector<size_t> owner;
        bool started = false;
        size_t calls_done = 0;
        auto tracked_index = [&](uint64_t id) -> int {
            for (size_t f = 0; f < tracked_.size(); ++f)
                if (tracked_[f].id == id) return static_cast<int>(f);
            return -1;
        };
        for (const seam::IoEvent& e : log_) {
            if (e.kind == seam::IoKind::Mark) {
                if (e.offset == kStartMark)
                    started = true;
                else
                    calls_done = static_cast<size_t>(e.offset);
                continue;
            }
            const int fi = tracked_index(e.file);
            if (fi < 0) continue;
            const auto f = static_cast<size_t>(fi);
            if (e.kind == seam::IoKind::Write) {
                unsynced.push_back(&e);
                owner.push_back(f);
                continue;
            }
            const bool mine = std::find(owner.begin(), owner.end(), f) != owner.end();
            if (started && mine) {
                crash_at(durable, unsynced, owner, std::min(calls_done, states_.size() - 1), &rng,
                         fig);
                if (HasFatalFailure()) return;
            }
            size_t kept = 0;
            for (size_t i = 0; i < unsynced.size(); ++i) {
                if (owner[i] == f) {
                    apply(&durable[f], *unsynced[i]);
                    continue;
                }
                unsynced[kept] = unsynced[i];
                owner[kept++] = owner[i];
            }
            unsynced.resize(kept);
            owner.resize(kept);
        }
        EXPECT_TRUE(unsynced.empty()) << "writes after the last sync";
        // What the log rebuilt is what the disk holds after the close.
        std::FILE* in = std::fopen(file_.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        File real(durable[0].size() + 1);
        real.resize(std::fread(real.data(), 1, real.size(), in));
        std::fclose(in);
        EXPECT_TRUE(real == durable[0]) << "the log does not rebuild the file";
    }

    std::vector<Items> states_;  // after call n; the last: after the close
    std::vector<bool> durable_;  // whether that call promised its state durable
    std::vector<seam::IoEvent> log_;
    std::vector<Tracked> tracked_;
    std::string scratch_;  // in the test's own folder, set up with it
};

TEST_P(PowerLoss, EveryCrashImageIsSoundAndKeepsWhatWasAcknowledged) {
    record();
    if (HasFatalFailure()) return;
    Figures fig;
    replay(&fig);
    if (HasFatalFailure()) return;
    std::string refused;
    int refused_total = 0;
    for (const auto& [rc, count] : fig.refused) {
        refused += " " + std::to_string(count) + " with " + std::to_string(rc);
        refused_total += count;
    }
    std::printf(
        "power loss %s, %d calls: %d images: %d sound and complete, %d damaged, "
        "%d refused%s; acknowledged items lost in %d images (%lld items; %d of the images "
        "sound), torn changes in %d images (%lld items)\n",
        mode().name, workload_calls(), fig.images, fig.sound, fig.damaged, refused_total,
        refused.c_str(), fig.lost_images, static_cast<long long>(fig.lost_items),
        fig.lost_in_sound, fig.torn_images, static_cast<long long>(fig.torn_items));
    EXPECT_GT(fig.images, 0);
    EXPECT_GT(fig.sound, 0) << "the file after each completed sync is sound";
    if (kStrict) {
        EXPECT_EQ(fig.damaged, 0);
        EXPECT_EQ(refused_total, 0);
        EXPECT_EQ(fig.lost_images, 0);
        EXPECT_EQ(fig.torn_images, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PowerLoss, testing::Range(0, 4),
                         [](const auto& info) { return std::string(kModes[info.param].name); });

}  // namespace
}  // namespace index_test
