// Two programs on one shared file, one of them killed again and again in
// the middle of its calls. The victim, a forked process, runs the mixed
// workload (every other round three calls at a time in a write bracket of
// its own, which reaches the file all or nothing) until the seam kills it
// at a chosen write, sync or read; it streams its recorded writes, syncs
// and returned calls to a file as it goes. The survivor keeps the file
// open all along, adds items while the victim waits now and then (its
// events go to the same stream) and, after each kill, goes on working on
// it (it walks it, checks it, adds and deletes): it must find the file
// sound, with every item either program had acknowledged, none torn and
// no call there in part. From the victim's log the files a power cut at the moment of
// the kill may leave are built too (crash_images.h) and opened by a fresh
// handle: each must recover to a sound file with all acknowledged.
//
// The figures are printed and demanded; NOLDB3_JOURNAL_STRICT=0 only
// counts them. A round that finds the
// file damaged puts it back as it was before the round, so that one
// round's damage does not cloud the next. NOLDB3_KILL_ROUNDS sets the
// number of kills.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crash_images.h"
#include "platform/child.h"

namespace index_test {
namespace {

namespace seam = nol::os::seam;

// NOLDB3_JOURNAL_STRICT=0 only counts.
const bool kStrict = [] {
    const char* e = std::getenv("NOLDB3_JOURNAL_STRICT");
    return e == nullptr || std::string(e) != "0";
}();

// The marks of the log.
constexpr int64_t kStartMark = 0;     // the victim begins
constexpr int64_t kVictimMark = 1;    // a group of the victim returned
constexpr int64_t kSurvivorMark = 2;  // a call of the survivor returned

constexpr size_t kKeptItems = 50;  // the survivor deletes down to this many
// The images of one kill: prefixes of the unsynced writes, random subsets.
constexpr int kPrefixes = 10;
constexpr int kSubsets = 3;

int kill_rounds() {
    const char* v = std::getenv("NOLDB3_KILL_ROUNDS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : 30;
}

// The victim's log on its way out: a head (kind, inode, offset, length)
// and the bytes, one write(2) an event, so a kill leaves whole events.
struct EventHead {
    uint8_t kind;
    uint64_t file;
    int64_t offset;
    uint32_t length;
};

void stream_event(int fd, const seam::IoEvent& e) {
    const EventHead head{static_cast<uint8_t>(e.kind), e.file, e.offset,
                         static_cast<uint32_t>(e.bytes.size())};
    std::vector<uint8_t> out(sizeof head + e.bytes.size());
    std::memcpy(out.data(), &head, sizeof head);
    std::copy(e.bytes.begin(), e.bytes.end(), out.begin() + sizeof head);
    if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) ::_exit(98);
}

std::vector<seam::IoEvent> read_events(const std::string& name) {
    const std::vector<uint8_t> in = nol::test::read_file(name);
    std::vector<seam::IoEvent> log;
    size_t at = 0;
    EventHead head;
    while (at + sizeof head <= in.size()) {
        std::memcpy(&head, in.data() + at, sizeof head);
        at += sizeof head;
        if (at + head.length > in.size()) break;
        log.push_back({static_cast<seam::IoKind>(head.kind), head.file, head.offset,
                       std::vector<uint8_t>(in.begin() + static_cast<long>(at),
                                            in.begin() + static_cast<long>(at + head.length))});
        at += head.length;
    }
    return log;
}

void write_file(const std::string& name, const File& bytes) {
    std::ofstream(name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class KilledWriter : public IndexFile {
protected:
    // The index file and its journal (empty: none) as they are now.
    std::vector<File> files_now() const {
        const std::string journal = nol::journal::name_for(file_);
        return {nol::test::read_file(file_),
                std::filesystem::exists(journal) ? nol::test::read_file(journal) : File{}};
    }

    // Runs the workload from call `first` on the items `model` in a child
    // killed at the n-th call of `op`, `group` calls at a time in a write
    // bracket of its own when above 1. Every third group the child waits
    // while the survivor makes `between` (a call that streams its own
    // events). The log of both in order (a mark for each acknowledged
    // group or call), nothing when the child was not killed.
    std::optional<std::vector<seam::IoEvent>> run_victim(int first, int group, const Items& model,
                                                         seam::Op op, int n,
                                                         const std::function<void()>& between) {
        const std::string events = path("events");
        std::remove(events.c_str());
        const int fd = ::open(events.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return std::nullopt;
        auto stream = [fd](const seam::IoEvent& e) { stream_event(fd, e); };
        nol::test::Child victim([&](nol::test::Child& me) {
            // The open's writes too: they are part of the file at the kill.
            seam::on_io_event(stream);
            seam::record_io(true);
            IDXFILE h{};
            if (BOPEN(&h, file_.c_str(), 'S', 2, kKeys) != 0) ::_exit(3);
            h.dbmode = 1;  // emptied nodes are removed
            seam::mark_io(kStartMark);
            seam::fail_nth(op, n, seam::Fault::Crash);
            Items present = model;
            for (int g = 0; g < 100000; ++g) {
                if (group > 1 && STRTWRIT(&h) != 0) ::_exit(11);
                for (int k = 0; k < group; ++k) {
                    const Step step = run_step(&h, first + g * group + k, present, false);
                    if (step.rc != 0) ::_exit(10);
                    apply_step(step, &present);
                }
                if (group > 1 && ENDWRIT(&h) != 0) ::_exit(11);
                seam::mark_io(kVictimMark);
                if (g % 3 == 1) {
                    me.say(1);
                    if (me.hear() != 1) ::_exit(6);
                }
            }
            ::_exit(5);
        });
        while (victim.started() && victim.hear() == 1) {
            seam::on_io_event(stream);
            seam::record_io(true);
            between();
            seam::record_io(false);
            seam::on_io_event(nullptr);
            seam::take_io_log();
            victim.say(1);
        }
        ::close(fd);
        if (!victim.started()) return std::nullopt;
        const int status = victim.finish();
        if (status != -1) {
            ADD_FAILURE() << "the victim was not killed but ended with " << status
                          << " (10: a call failed, 11: a bracket)";
            return std::nullopt;
        }
        return read_events(events);
    }
};

TEST_F(KilledWriter, TheSurvivorAndEveryImageAtTheKillKeepWhatWasAcknowledged) {
    reopen('S');
    h_.dbmode = 1;
    std::mt19937 rng(20261220);
    Figures survivor, images;
    Items model;  // what both programs have acknowledged
    int first = 0;
    std::map<std::string, int> kills_by_op;
    for (int round = 0; round < kill_rounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::vector<File> base = files_now();
        // Where the victim dies: mostly at a write, in the middle of a
        // call as often as not; else instead of a sync, or at a read.
        const unsigned pick = rng() % 10;
        const seam::Op op = pick < 6 ? seam::Op::Write : pick < 8 ? seam::Op::Sync : seam::Op::Read;
        const int n = 1 + static_cast<int>(rng() % (op == seam::Op::Write ? 200 : op == seam::Op::Sync ? 25 : 80));
        ++kills_by_op[op == seam::Op::Write ? "writes" : op == seam::Op::Sync ? "syncs" : "reads"];
        // Every other round the victim brackets three calls at a time.
        const int group = round % 2 == 1 ? 3 : 1;
        // The survivor's adds while the victim waits.
        std::vector<std::pair<Key, Bytes>> between;
        const auto victim_log = run_victim(first, group, model, op, n, [&] {
            const Key k{"q" + std::to_string(round), static_cast<int32_t>(between.size())};
            const Bytes d = data_of(2000 + round, (round * 71 + k.second * 613) % 1800);
            const int16_t rc = add(&h_, kStr, k.first, k.second, d);
            EXPECT_EQ(rc, 0) << "the survivor's add while the victim lives";
            if (rc != 0) return;
            seam::mark_io(kSurvivorMark);
            between.emplace_back(k, d);
        });
        ASSERT_TRUE(victim_log.has_value());
        const std::vector<seam::IoEvent>& log = *victim_log;

        // The acknowledged groups and calls in the order made, and the
        // victim's group in flight.
        Acknowledged ack;
        ack.start(model);
        Items present = model;
        Items victims_view = model;  // the victim chooses among these
        auto victim_group = [&](size_t g) {
            for (int k = 0; k < group; ++k) {
                const Step step = plan_step(first + static_cast<int>(g) * group + k, victims_view, false);
                apply_step(step, &victims_view);
                apply_step(step, &present);
            }
        };
        size_t groups_done = 0, survivor_done = 0;
        for (const seam::IoEvent& e : log) {
            if (e.kind != seam::IoKind::Mark || e.offset == kStartMark) continue;
            if (e.offset == kVictimMark)
                victim_group(groups_done++);
            else
                present.insert(between[survivor_done++]);
            ack.add(present, true);
        }
        victim_group(groups_done);
        ack.add(present, false);
        const Allowed allowed = ack.allowed(ack.states.size() - 2);

        // The images of a power cut at the kill. The file as the victim
        // found it counts as synced: the survivor's calls sync at their end.
        const std::vector<Tracked> tracked = tracked_files(file_, log);
        LogReplay r;
        r.durable = {base.begin(), base.begin() + static_cast<long>(tracked.size())};
        r.play(log, tracked, nullptr);
        const std::vector<File> now = files_now();
        const std::vector<File> killed = r.everything();
        // The log holds a journal's writes, not the lengths it was given:
        // what both hold agrees, and a length set beyond the writes is zeros.
        EXPECT_TRUE(killed[0] == now[0]) << "the log does not rebuild the index file";
        if (killed.size() > 1) {
            const size_t both = std::min(killed[1].size(), now[1].size());
            EXPECT_TRUE(std::equal(now[1].begin(), now[1].begin() + static_cast<long>(both),
                                   killed[1].begin()) &&
                        std::all_of(now[1].begin() + static_cast<long>(both), now[1].end(),
                                    [](uint8_t b) { return b == 0; }))
                << "the log does not rebuild the journal";
        }
        CrashImages(tracked, path("crash.idx"), kPrefixes, kSubsets)
            .crash_at(r.durable, r.unsynced, r.owner, allowed, &rng, &images);
        if (HasFatalFailure()) return;

        // The survivor goes on.
        ++survivor.images;
        Verdict v = look_at(&h_, allowed);
        int16_t failed = v.walk == -1 ? 0 : v.walk;
        for (int32_t j = 0; j < 3 && failed == 0; ++j) {
            const Bytes d = data_of(1000 + round, (round * 131 + j * 577) % 1500);
            failed = add(&h_, kStr, "p" + std::to_string(round), j, d);
            if (failed == 0) v.found[{"p" + std::to_string(round), j}] = d;
        }
        // And deletes, which keep the file small enough to look at often.
        while (failed == 0 && v.found.size() > kKeptItems) {
            const Key k = v.found.begin()->first;
            failed = CDELETE(&h_, kStr, k.first.c_str(), k.second);
            v.found.erase(k);
        }
        if (failed != 0)
            ++survivor.refused[failed];
        else
            survivor.count(v);
        first += (static_cast<int>(groups_done) + 1) * group;
        if (failed == 0 && v.clean()) {
            model = v.found;
            continue;
        }
        if (kStrict) {
            ADD_FAILURE() << "after the kill: " << (v.sound ? "sound" : "damaged") << ", " << v.lost
                          << " lost, " << v.torn << " torn, " << (v.whole ? "" : "not ")
                          << "one state, call status " << failed;
        }
        // Back to the file before the round.
        ASSERT_EQ(MCLOSE(&h_), 0);
        write_file(file_, base[0]);
        const std::string journal = nol::journal::name_for(file_);
        std::remove(journal.c_str());
        if (!base[1].empty()) write_file(journal, base[1]);
        ASSERT_EQ(open(&h_, 'S'), 0);
        h_.dbmode = 1;
    }
    std::string ops;
    for (const auto& [what, count] : kills_by_op) ops += " " + std::to_string(count) + " at " + what;
    std::printf("killed writer, %d kills (%s), the survivor after each: %s\n", kill_rounds(),
                ops.c_str() + 1, survivor.text("kills").c_str());
    std::printf("killed writer, power cut at each kill: %s\n", images.text().c_str());
    EXPECT_GT(images.sound, 0);
    if (kStrict) {
        survivor.expect_clean("kills");
        images.expect_clean();
    }
}

}  // namespace
}  // namespace index_test
