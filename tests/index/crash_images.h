// Crash images for the power-loss tests. From the writes and syncs the seam
// recorded, the files a power cut may leave are rebuilt (each file as of its
// last completed sync, plus every prefix and some random subsets of the
// writes made since, as a disk may keep any of them), opened by a fresh
// handle and judged against what calls had acknowledged:
// - sound: the structure checker finds nothing;
// - no acknowledged item lost: every item of the last state a call
//   acknowledged as durable is there, unless a call since changed it;
// - no torn change: every item found is whole in one of the states between
//   that one and the state after the call in flight;
// - all or nothing: the items found are those of one of these states, so no
//   call (or write bracket of several calls) is there in part.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mixed_workload.h"
#include "platform/seam.h"
#include "storage/journal.h"

namespace index_test {

using File = std::vector<uint8_t>;

inline void apply(File* file, const nol::os::seam::IoEvent& w) {
    const size_t end = static_cast<size_t>(w.offset) + w.bytes.size();
    if (file->size() < end) file->resize(end);
    std::copy(w.bytes.begin(), w.bytes.end(), file->begin() + w.offset);
}

// Of every key, the versions a crash may leave it in (nullopt: absent).
using Versions = std::map<Key, std::vector<std::optional<Bytes>>>;

// What a crash may leave: of every key one of its versions, and of the
// whole file one of the states (a call, or a write bracket of several,
// reaches the file all or nothing).
struct Allowed {
    Versions versions;
    std::span<const Items> states;
};

inline bool allows(const std::vector<std::optional<Bytes>>& list, const std::optional<Bytes>& d) {
    return std::find(list.begin(), list.end(), d) != list.end();
}

// The states acknowledged calls left, in order: states[0] before the first
// call, states[n] after call n (the one after the last returned call may be
// that of the call in flight); durable[n]: call n promised its state durable.
struct Acknowledged {
    std::vector<Items> states;
    std::vector<bool> durable;

    void start(const Items& first) {
        states = {first};
        durable = {true};
    }
    void add(const Items& state, bool promised) {
        states.push_back(state);
        durable.push_back(promised);
    }

    // What a crash with `calls_done` calls returned may leave: any state from
    // the last durable one up to that of the call in flight (the states
    // seen in place: valid while this lives).
    Allowed allowed(size_t calls_done) const {
        calls_done = std::min(calls_done, states.size() - 1);
        size_t first = calls_done;
        while (!durable[first]) --first;
        const size_t last = std::min(calls_done + 1, states.size() - 1);
        std::set<Key> keys;
        for (size_t s = first; s <= last; ++s)
            for (const auto& [k, d] : states[s]) keys.insert(k);
        Allowed a{{}, std::span<const Items>(states).subspan(first, last - first + 1)};
        for (const Key& k : keys) {
            auto& list = a.versions[k];
            for (size_t s = first; s <= last; ++s) {
                auto it = states[s].find(k);
                list.push_back(it == states[s].end() ? std::nullopt : std::optional<Bytes>(it->second));
            }
        }
        return a;
    }
};

// What one look at a file found.
struct Verdict {
    bool sound = false;
    int64_t lost = 0;  // acknowledged items missing
    int64_t torn = 0;  // items in no version allowed, or twice
    bool whole = false;  // the items are those of one state allowed
    int16_t walk = 0;    // the status that ended the walk: -1 at the end
    Items found;
    bool complete() const { return sound && lost == 0 && torn == 0 && whole; }
    bool clean() const { return complete() && walk == -1; }
};

// Checks the structure of the open file of `h` and walks its items of key
// number kStr against what is allowed.
inline Verdict look_at(IDXFILE* h, const Allowed& allowed_states) {
    const Versions& allowed = allowed_states.versions;
    Verdict v;
    v.sound = nol::check_structure(h).sound();
    std::vector<uint8_t> buf(2048);
    const auto len = static_cast<int16_t>(buf.size());
    int64_t steps = 0;
    int16_t got = CFIRST(h, kStr, buf.data(), len);
    for (; got == 0 && steps < 1000000; got = CNEXT(h, kStr, buf.data(), len), ++steps) {
        const Key k{key_of(*h), h->reqrcval};
        const Bytes d(buf.begin(), buf.begin() + (h->reqdatalen > 0 ? h->reqdatalen : 0));
        auto it = allowed.find(k);
        if (!v.found.emplace(k, d).second || it == allowed.end() || !allows(it->second, d)) ++v.torn;
    }
    v.walk = got;
    for (const auto& [k, list] : allowed)
        if (!v.found.count(k) && !allows(list, std::nullopt)) ++v.lost;
    const auto& states = allowed_states.states;
    v.whole = std::find(states.begin(), states.end(), v.found) != states.end();
    return v;
}

struct Figures {
    int images = 0;
    int sound = 0;    // opened, sound, nothing lost or torn, one whole state
    int damaged = 0;  // opened, the structure checker found faults
    std::map<int16_t, int> refused;  // by status
    int lost_images = 0;
    int lost_in_sound = 0;  // of them, files the checker found sound
    int64_t lost_items = 0;
    int torn_images = 0;
    int64_t torn_items = 0;
    int mixed = 0;  // holding no one state: parts of several calls

    void count(const Verdict& v) {
        if (!v.sound) ++damaged;
        if (v.lost > 0) {
            ++lost_images;
            lost_items += v.lost;
            if (v.sound) ++lost_in_sound;
        }
        if (v.torn > 0) {
            ++torn_images;
            torn_items += v.torn;
        }
        if (!v.whole) ++mixed;
        if (v.complete()) ++sound;
    }
    int refused_total() const {
        int n = 0;
        for (const auto& [rc, count] : refused) n += count;
        return n;
    }
    // `unit`: what was judged (images, kills).
    std::string text(const char* unit = "images") const {
        std::string by_status;
        for (const auto& [rc, count] : refused)
            by_status += " " + std::to_string(count) + " with " + std::to_string(rc);
        char line[400];
        std::snprintf(line, sizeof line,
                      "%d %s: %d sound and complete, %d damaged, %d refused%s; acknowledged "
                      "items lost in %d %s (%lld items; %d of them sound), torn changes "
                      "in %d %s (%lld items); %d %s hold no one state the calls left",
                      images, unit, sound, damaged, refused_total(), by_status.c_str(), lost_images,
                      unit, static_cast<long long>(lost_items), lost_in_sound, torn_images, unit,
                      static_cast<long long>(torn_items), mixed, unit);
        return line;
    }
    // The bar: every image recovers to a sound file with all acknowledged.
    void expect_clean(const char* unit = "images") const {
        EXPECT_EQ(damaged, 0) << "damaged " << unit;
        EXPECT_EQ(refused_total(), 0) << "refused " << unit;
        EXPECT_EQ(lost_images, 0) << unit << " that lost acknowledged items";
        EXPECT_EQ(torn_images, 0) << unit << " with torn changes";
        EXPECT_EQ(mixed, 0) << unit << " holding parts of several calls";
    }
};

// A file the log tracks: its inode and its name behind the index file's.
struct Tracked {
    uint64_t id;
    std::string suffix;
};

// The index file of `name` and its journal, as `log` names them. A journal
// gone by now is the one other file the log wrote to.
inline std::vector<Tracked> tracked_files(const std::string& name,
                                          const std::vector<nol::os::seam::IoEvent>& log) {
    std::vector<Tracked> t = {{nol::os::seam::file_id(name.c_str()), ""}};
    const std::string journal_name = nol::journal::name_for(name);
    uint64_t journal = nol::os::seam::file_id(journal_name.c_str());
    std::set<uint64_t> others;
    for (const auto& e : log)
        if (e.kind == nol::os::seam::IoKind::Write && e.file != t[0].id) others.insert(e.file);
    if (journal == 0 && others.size() == 1) journal = *others.begin();
    if (journal != 0) t.push_back({journal, journal_name.substr(name.size())});
    return t;
}

// Plays a log onto the files as a disk would keep them: writes stay
// unsynced until a sync of their file. Marks: 0 when the workload starts,
// n when call n has returned.
struct LogReplay {
    std::vector<File> durable;  // by tracked file
    std::vector<const nol::os::seam::IoEvent*> unsynced;  // in the order made
    std::vector<size_t> owner;  // the tracked file of each
    size_t calls_done = 0;

    // `at_sync` runs before each sync of a tracked file with unsynced
    // writes, once the workload has started.
    void play(const std::vector<nol::os::seam::IoEvent>& log, const std::vector<Tracked>& tracked,
              const std::function<void()>& at_sync) {
        namespace seam = nol::os::seam;
        durable.resize(tracked.size());
        bool started = false;
        for (const seam::IoEvent& e : log) {
            if (e.kind == seam::IoKind::Mark) {
                started = true;
                calls_done = static_cast<size_t>(e.offset);
                continue;
            }
            size_t f = 0;
            while (f < tracked.size() && tracked[f].id != e.file) ++f;
            if (f == tracked.size()) continue;
            if (e.kind == seam::IoKind::Write) {
                unsynced.push_back(&e);
                owner.push_back(f);
                continue;
            }
            const bool mine = std::find(owner.begin(), owner.end(), f) != owner.end();
            if (started && mine && at_sync) at_sync();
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
    }

    // The files as a crash that kept every write leaves them.
    std::vector<File> everything() const {
        std::vector<File> files = durable;
        for (size_t i = 0; i < unsynced.size(); ++i) apply(&files[owner[i]], *unsynced[i]);
        return files;
    }
};

// Builds and judges the images of a crash. Each is written to one scratch
// index file (and its journal beside it) and opened exclusively. The
// scratch files lie in memory where the machine has a memory file system:
// their syncs (a recovery makes several) prove nothing and would cost most
// of the time.
class CrashImages {
public:
    // `fallback`: the scratch index file without a memory file system. Of
    // one window of unsynced writes at most `prefixes` prefixes, spread over
    // it, and `subsets` random subsets.
    CrashImages(std::vector<Tracked> tracked, const std::string& fallback, int prefixes = 40,
                int subsets = 6)
        : tracked_(std::move(tracked)), max_prefixes_(prefixes), subsets_(subsets) {
        static int made = 0;
        const std::filesystem::path memory = "/dev/shm";
        scratch_ = ::access(memory.c_str(), W_OK) == 0
                       ? (memory / ("noldb3-crash-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(++made) + ".idx"))
                             .string()
                       : fallback;
    }
    ~CrashImages() { clear(); }
    CrashImages(const CrashImages&) = delete;
    CrashImages& operator=(const CrashImages&) = delete;

    // The images a crash before the next sync may leave: `durable` plus
    // prefixes and random subsets of `window` (writes, in order; `owner`
    // their tracked files).
    void crash_at(const std::vector<File>& durable,
                  const std::vector<const nol::os::seam::IoEvent*>& window,
                  const std::vector<size_t>& owner, const Allowed& allowed, std::mt19937* rng,
                  Figures* fig) {
        const size_t w = window.size();
        std::vector<std::vector<bool>> subsets;
        const size_t prefixes = std::min<size_t>(w + 1, static_cast<size_t>(max_prefixes_));
        for (size_t p = 0; p < prefixes; ++p) {
            const size_t len = prefixes == 1 ? 0 : p * w / (prefixes - 1);
            std::vector<bool> keep(w, false);
            for (size_t i = 0; i < len; ++i) keep[i] = true;
            subsets.push_back(keep);
        }
        for (int s = 0; w >= 2 && s < subsets_; ++s) {
            std::vector<bool> keep(w);
            for (size_t i = 0; i < w; ++i) keep[i] = ((*rng)() & 1) != 0;
            subsets.push_back(keep);
        }
        for (const auto& keep : subsets) {
            std::vector<File> files = durable;
            for (size_t i = 0; i < w; ++i)
                if (keep[i]) apply(&files[owner[i]], *window[i]);
            judge(files, allowed, fig);
            if (testing::Test::HasFatalFailure()) return;
        }
    }

    void judge(const std::vector<File>& files, const Allowed& allowed, Figures* fig) {
        ++fig->images;
        clear();  // an open may have made a journal the image has not
        for (size_t f = 0; f < tracked_.size(); ++f) {
            const std::string name = scratch_ + tracked_[f].suffix;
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
        fig->count(look_at(&h, allowed));
        MCLOSE(&h);
    }

private:
    void clear() const {
        std::remove(scratch_.c_str());
        std::remove(nol::journal::name_for(scratch_).c_str());
    }

    std::vector<Tracked> tracked_;
    std::string scratch_;
    int max_prefixes_, subsets_;
};

}  // namespace index_test
