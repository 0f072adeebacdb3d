// noldb3_bench: the same workload against NOLDB3 and its peers, each
// engine and size in a process of its own, every phase checked.
//
//   noldb3_bench [--sizes 1e4,1e5,1e6] [--big] [--engines a,b,...]
//                [--json FILE] [--dir DIR] [--sample N] [--full]
//                [--mp-adds N] [--mp-procs 1,2,4,8] [--seed N] [--repeat N]
//                [--keep] [--phases keys,records] [--record-sizes 1e5,1e6]
//                [--key-shape decimal16,binary8,random32,long64] [--data-len 32,100]
//   noldb3_bench --netfs MOUNT1:MOUNT2 [--mp-procs ...] [--net-adds N]
//                [--net-keys N] [--repeat N] [--dir DIR] [--json FILE]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/batched.h"
#include "bench/multiproc.h"
#include "bench/records.h"
#include "bench/workload.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// The defaults are the standard run, and parse() overwrites single fields. The same object goes on
// unchanged to the workload loop, the child processes and the tables, and several of its fields
// are written into the result file beside the figures they shaped.
struct Options {
    std::vector<uint32_t> sizes = {10000, 100000, 1000000};
    std::vector<std::string> engines = {"noldb3-excl-large",  "noldb3-excl-large-nojournal",
                                        "noldb3-excl-default", "noldb3-shared",
                                        "noldb3-shared-nojournal",
                                        "noldb3-shared-b10",  "noldb3-shared-b100",
                                        "noldb3-shared-b1000", "sqlite", "lmdb", "bdb"};
    std::string json_path = "bench-results.json";
    std::string dir = "bench-work";
    // Configurations that sync on every write time this many operations of
    // a write phase once a size exceeds full_limit.
    uint32_t sample = 20000;
    // Runner::sampled() compares with a strict greater-than, so with the default a size of 100000
    // is still timed in full and 1000000 is sampled. --full raises the limit to UINT32_MAX, which
    // no uint32_t size can exceed, and so turns sampling off.
    uint32_t full_limit = 100000;
    // Zero skips the K-process phase in main().
    uint32_t mp_adds = 16000;
    std::vector<int> mp_procs = {1, 2, 4, 8};
    uint64_t seed = 0x4E4F4C444233ull;
    bool keep = false;
    // Each engine and size runs this many times; each phase reports its
    // best, since this kind of machine has neighbours.
    int repeat = 3;
    // Two mounts of one network volume: the network figures instead of the
    // engines, beside the same runs in `dir`.
    std::vector<std::string> netfs;
    uint32_t net_adds = 1000;
    uint32_t net_keys = 2000;
    // What runs: the key phases ("keys"), the record phase ("records").
    bool keys = true, records = true;
    std::vector<uint32_t> record_sizes = {100000, 1000000};
    // The key phases run for every pair of key shape and data length.
    std::vector<KeyShape> key_shapes = {KeyShape::decimal16};
    std::vector<int> data_lens = {32};
};

// ---- memory ------------------------------------------------------------------

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The field is passed with its colon, such as "VmRSS:", so len + 1 steps over the colon and
    // the one separator after it. atol then skips the padding and stops at the unit behind the
    // number. The result is -1 when no line matches or the file can't be opened, and that value
    // travels into the results as it is.
    const size_t len = std::strlen(field);
    while (std::getline(in, line))
        if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len + 1);
    return -1;
}

// Starts a new peak: the kernel sets the high-water mark to what is
// resident now.
void reset_peak() {
    // Failure is tolerated here because the figure is secondary: VmHWM then still covers earlier
    // phases as well, so a later phase may report the peak of an earlier one.
    int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd < 0) return;
    if (::write(fd, "5", 1) != 1) {
        // Older kernels: the peak then runs from the start of the process.
    }
    ::close(fd);
}

// ---- one engine at one size --------------------------------------------------

// This program, for the helper of the rebuild phase.
const char* self_ = nullptr;

// The helper: runs argv with its output discarded, prints its peak
// resident memory in kB, and exits with its status.
int peak_of(char** argv) {
    // The tool's standard output must not reach ours: rebuild_phase() reads this helper's output
    // through a pipe and takes the first number in it as the peak. Standard error is left alone,
    // so messages of the tool still show.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn takes argv[0] as a path and does not search PATH. A program that can't be
    // started gives 127, which the caller treats like any other nonzero status.
    if (posix_spawn(&pid, argv[0], &quiet, nullptr, argv, environ) != 0) return 127;
    int status = 0;
    // wait4 reports the usage of the one child waited for, so this peak belongs to the tool and
    // not to the helper.
    struct rusage use {};
    ::wait4(pid, &status, 0, &use);
    std::printf("%ld\n", use.ru_maxrss);
    // A tool killed by a signal has no exit status; 128 stands in for it so that the caller still
    // sees a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// One row of the results. The time per operation is ns divided by timed_ops, not by ops: a sampled
// phase with ops = 1000000, timed_ops = 20000 and ns = 40000000 reports 2000 ns. With nothing
// timed the rate is 0 instead of a division by zero. best_of() and the report functions look the
// values up by the key strings in to_json(), so a renamed key must change there too.
struct Phase {
    std::string name;
    uint64_t ops = 0;        // operations the phase performed
    uint64_t timed_ops = 0;  // of which were timed
    double ns = 0;           // total time of the timed ones
    long peak_kb = 0;
    uint64_t file_bytes = 0;
    uint64_t entries = 0;    // live entries after the phase
    json to_json() const {
        return {{"phase", name},     {"ops", ops},         {"timed_ops", timed_ops},
                {"ns_total", ns},    {"ns_per_op", timed_ops ? ns / timed_ops : 0.0},
                {"peak_rss_kb", peak_kb}, {"file_bytes", file_bytes}, {"entries", entries}};
    }
};

// Drives one engine through all phases on one workload. It keeps references, so the workload,
// options and engine must outlive it, and it is meant for a single run(): phases_ is not cleared
// between calls. run() fixes the order; the single phase methods depend on the state the earlier
// ones left in the file.
class Runner {
public:
    Runner(const Workload& w, const Options& o, Engine& e) : w_(w), o_(o), e_(e) {}

    // The order matters. The copy for the rebuild is taken while the file still holds all n keys,
    // since rebuild_phase() checks it against sorted_all. Lookup, scan and the bracket measurement
    // also need the full file, the durable phase counts on the deletes being done, and the engine
    // must be closed before rebuild_phase() reopens it on the copy.
    json run(const std::string& dir) {
        json out;
        // Read before create(), so it shows what the child starts with, including the workload
        // inherited from the parent, and gives the phase peaks something to be compared with.
        out["baseline_rss_kb"] = status_kb("VmRSS:");
        e_.create(dir);
        dir_ = dir;
        insert_phase();
        keep_for_rebuild();
        lookup_phase();
        scan_phase();
        // This may arrive in the parent as null: a NaN has no JSON form and is written as null.
        // Readers of bracket_ns therefore test is_number() first.
        out["bracket_ns"] = e_.bracket_ns(20000);
        delete_phase();
        durable_phase();
        close_phase();
        rebuild_phase();
        out["phases"] = json::array();
        for (const Phase& p : phases_) out["phases"].push_back(p.to_json());
        return out;
    }

private:
    bool sampled() const { return e_.can_sample() && w_.n > o_.full_limit; }
    // Capped at half the size so that insert_phase() can subtract it from n without wrapping below
    // zero: a sample of 1000000 at n = 1000000 becomes 500000. delete_phase() uses the same count
    // as an index limit, so the workload must hold at least that many deletes.
    uint32_t sample_count() const { return std::min(o_.sample, w_.n / 2); }

    // Returns nanoseconds from a steady clock, which changes to the wall clock don't disturb. An
    // exception thrown by f passes straight through, and no time is returned for that phase.
    template <class F>
    double timed(F&& f) {
        auto t0 = Clock::now();
        f();
        return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    }

    // The reference points into phases_, and the next begin() may move the vector's storage. Each
    // phase method therefore calls begin() once and is finished with its reference before the next
    // phase starts. The peak is reset last, just ahead of the work to be measured.
    Phase& begin(const char* name) {
        phases_.push_back(Phase{});
        phases_.back().name = name;
        reset_peak();
        return phases_.back();
    }

    // Reads the high-water mark at the moment it is called. delete_phase() and durable_phase()
    // call it before their untimed checks, so the memory used by those checks is not charged to
    // the phase.
    void end(Phase& p, uint64_t entries) {
        p.peak_kb = status_kb("VmHWM:");
        p.file_bytes = e_.file_bytes();
        p.entries = entries;
    }

    int data_len() const { return w_.shape.data_len; }

    // Filling the data buffer falls within the timed part of the insert phase, at the same cost
    // for each engine. The buffer has the largest permitted length, while data_len() bytes are
    // asked for.
    void insert(uint32_t x) {
        uint8_t data[kMaxDataLen];
        make_data(x, data_len(), data);
        e_.insert(w_.keys[x], data);
    }

    void insert_phase() {
        Phase& p = begin("insert");
        const uint32_t n = w_.n;
        p.ops = n;
        if (sampled()) {
            // The tree is built fast, and the last inserts are timed on
            // the tree of nearly full size.
            const uint32_t s = sample_count();
            // With n = 1000000 and the default sample, 980000 inserts run here untimed and the
            // last 20000 are timed below. Normal writing must be restored before the clock starts,
            // or the sample would measure the fast mode.
            e_.fast_writes(true);
            for (uint32_t i = 0; i < n - s; ++i) insert(w_.inserts[i]);
            e_.fast_writes(false);
            // begin() has already reset the peak, but the untimed build has raised it since.
            // Without this second reset the phase would report the memory of the fast build.
            reset_peak();
            p.ns = timed([&] {
                for (uint32_t i = n - s; i < n; ++i) insert(w_.inserts[i]);
            });
            p.timed_ops = s;
        } else {
            // Both bracket calls are inside the timed part, so any work an engine puts off until
            // end_bulk() counts as insert time.
            p.ns = timed([&] {
                e_.begin_bulk(true);
                for (uint32_t x : w_.inserts) insert(x);
                e_.end_bulk();
            });
            p.timed_ops = n;
        }
        end(p, n);
    }

    void lookup_phase() {
        Phase& p = begin("lookup");
        p.ops = p.timed_ops = w_.n;
        // The comparison of the data is timed along with the lookup. It is the same work for each
        // engine, and a fast answer that is wrong can't pass as a good time.
        p.ns = timed([&] {
            e_.begin_bulk(false);
            uint8_t got[kMaxDataLen];
            for (uint32_t x : w_.lookups) {
                if (!e_.lookup(w_.keys[x], got)) fail("lookup: key " + std::to_string(x) + " missing");
                if (!data_matches(x, data_len(), got)) fail("lookup: key " + std::to_string(x) + " has wrong data");
            }
            e_.end_bulk();
        });
        end(p, w_.n);
    }

    // Walks the whole file and checks it holds exactly `expect`, in order.
    uint64_t checked_scan(const std::vector<uint32_t>& expect, const char* what) {
        // i is the position of the next expected key, and moves on before the comparisons, which
        // is why the messages below say i - 1. The callback stops at the first mismatch by
        // returning false, and bad carries the reason out of the lambda.
        size_t i = 0;
        std::string bad;
        const auto key_len = static_cast<size_t>(w_.shape.key_len());
        uint64_t count = e_.scan([&](const uint8_t* key, const uint8_t* data) {
            if (i >= expect.size()) {
                bad = "more entries than written";
                return false;
            }
            uint32_t x = expect[i++];
            // Compares just the bytes the shape uses. expect must list the keys in the order the
            // engine walks them, since entry and expectation are matched by position.
            if (std::memcmp(key, w_.keys[x].b, key_len) != 0) {
                bad = "entry " + std::to_string(i - 1) + " is not key " + std::to_string(x);
                return false;
            }
            if (!data_matches(x, data_len(), data)) {
                bad = "key " + std::to_string(x) + " has wrong data";
                return false;
            }
            return true;
        });
        // Reported ahead of the count, because a walk cut short by the callback may also have a
        // wrong count, and that message would hide the real cause.
        if (!bad.empty()) fail(std::string(what) + ": " + bad);
        // The callback can't notice entries missing at the end, since it is not called for them.
        // With 10000 keys expected and 9999 walked, each entry matches and this comparison alone
        // finds the loss.
        if (count != expect.size())
            fail(std::string(what) + ": " + std::to_string(count) + " entries, expected " +
                 std::to_string(expect.size()));
        return count;
    }

    void scan_phase() {
        Phase& p = begin("scan");
        p.ops = p.timed_ops = w_.n;
        p.ns = timed([&] {
            e_.begin_bulk(false);
            checked_scan(w_.sorted_all, "scan");
            e_.end_bulk();
        });
        end(p, w_.n);
    }

    void delete_phase() {
        Phase& p = begin("delete");
        const uint32_t d = static_cast<uint32_t>(w_.deletes.size());
        p.ops = d;
        if (sampled()) {
            // The first deletes are timed, on the tree of full size.
            const uint32_t s = sample_count();
            // The sampled deletes come first and the fast ones afterwards, the reverse of
            // insert_phase(). Both samples are thus taken while the tree is near its full size,
            // where a single write costs what it would cost in a complete run.
            p.ns = timed([&] {
                for (uint32_t i = 0; i < s; ++i) e_.erase(w_.keys[w_.deletes[i]]);
            });
            p.timed_ops = s;
            e_.fast_writes(true);
            for (uint32_t i = s; i < d; ++i) e_.erase(w_.keys[w_.deletes[i]]);
            e_.fast_writes(false);
        } else {
            p.ns = timed([&] {
                e_.begin_bulk(true);
                for (uint32_t x : w_.deletes) e_.erase(w_.keys[x]);
                e_.end_bulk();
            });
            p.timed_ops = d;
        }
        // Closes the measurement before the checks that follow. The phase ends with n - d entries,
        // which the walk below confirms through sorted_kept.
        end(p, w_.n - d);
        // Untimed: exactly the kept keys are left, and deleted ones are
        // not found.
        e_.begin_bulk(false);
        checked_scan(w_.sorted_kept, "after delete");
        uint8_t got[kMaxDataLen];
        // The walk has already established the exact set of keys, so at most 1000 deleted ones are
        // looked up, to see that a search by key agrees with the walk. A shorter delete list is
        // checked in full.
        for (uint32_t i = 0; i < std::min<uint32_t>(d, 1000); ++i)
            if (e_.lookup(w_.keys[w_.deletes[i]], got))
                fail("after delete: key " + std::to_string(w_.deletes[i]) + " still found");
        e_.end_bulk();
    }

    void durable_phase() {
        // Called ahead of begin(), so the switch to durable writing counts neither in the phase's
        // time nor, where the peak can be reset, in its peak.
        e_.begin_durable();
        Phase& p = begin("durable");
        p.ops = p.timed_ops = w_.durable.size();
        p.ns = timed([&] {
            uint8_t data[kMaxDataLen];
            for (uint32_t x : w_.durable) {
                make_data(x, data_len(), data);
                e_.durable_insert(w_.keys[x], data);
            }
        });
        // Holds as long as the durable keys are not among those still in the file. For example,
        // 10000 inserted, 5000 deleted and 200 added durably leave 5200. close_phase() computes
        // the same sum for itself, so the two must change together.
        const uint64_t live = w_.n - w_.deletes.size() + w_.durable.size();
        end(p, live);
        e_.begin_bulk(false);
        uint8_t got[kMaxDataLen];
        for (uint32_t x : w_.durable)
            if (!e_.lookup(w_.keys[x], got) || !data_matches(x, data_len(), got))
                fail("durable: key " + std::to_string(x) + " not read back");
        e_.end_bulk();
    }

    void close_phase() {
        Phase& p = begin("close");
        const uint64_t live = w_.n - w_.deletes.size() + w_.durable.size();
        // Closing is one action, but counting the live entries as its operations spreads the time
        // over them: a close of 5 ms with 5000 entries shows as 1000 ns. print_tables() also
        // divides this phase's file size by its entry count for the bytes per entry.
        p.ops = p.timed_ops = live;
        p.ns = timed([&] { e_.close(); });
        end(p, live);
        p.file_bytes = e_.file_bytes();
    }

    // The file as the inserts left it, closed and copied aside for the
    // rebuild phase at the end, so that the timed phases run on the file
    // each engine built by its own inserts. An untimed walk brings the
    // whole file back into the cache and checks the reopen.
    void keep_for_rebuild() {
        // An empty name means there is no file to rebuild. The engine is then used on without a
        // reopen, and rebuild_copy_ stays empty, which makes rebuild_phase() return at once and
        // leaves that phase out of the results.
        const std::string file = e_.close_for_rebuild();
        if (file.empty()) return;
        // The copy goes into a sibling directory, for example
        // bench-work/noldb3-shared-10000-rebuild, under its own file name. run_forked() removes
        // the engine's directory but not this one, so rebuild_phase() has to clean it up, and
        // whatever an earlier run left here is cleared before the copy.
        const std::filesystem::path copy =
            std::filesystem::path(dir_ + "-rebuild") / std::filesystem::path(file).filename();
        std::filesystem::remove_all(copy.parent_path());
        std::filesystem::create_directories(copy.parent_path());
        std::filesystem::copy_file(file, copy);
        rebuild_copy_ = copy.string();
        // The engine goes back to the original file, not to the copy, which must stay as the
        // inserts left it until the rebuild phase.
        e_.reopen(file);
        e_.begin_bulk(false);
        checked_scan(w_.sorted_all, "reopen");
        e_.end_bulk();
    }

    // `noldb3 rebuild` in place of the copy of the N-entry file, as a user
    // runs it: its time and its own peak memory; a walk of the rebuilt
    // file (untimed) checks the result.
    void rebuild_phase() {
        if (rebuild_copy_.empty()) return;
        Phase& p = begin("rebuild");
        p.ops = p.timed_ops = w_.n;
        int status = -1;
        int out[2];
        if (::pipe(out) != 0) fail("pipe failed");
        p.ns = timed([&] {
            // Through a small helper (this program, --peak-of): a process
            // started from this one would count this one's memory as its own.
            posix_spawn_file_actions_t acts;
            posix_spawn_file_actions_init(&acts);
            posix_spawn_file_actions_adddup2(&acts, out[1], 1);
            // main() recognises --peak-of and hands the rest to peak_of(), so there the tool's
            // path becomes argv[0], followed by "rebuild" and the file. posix_spawn wants pointers
            // to non-const characters, hence the casts.
            char* argv[] = {const_cast<char*>(self_), const_cast<char*>("--peak-of"),
                            const_cast<char*>(NOLDB3_TOOL), const_cast<char*>("rebuild"),
                            const_cast<char*>(rebuild_copy_.c_str()), nullptr};
            pid_t pid = -1;
            if (posix_spawn(&pid, self_, &acts, nullptr, argv, environ) != 0) pid = -1;
            // After this the parent closes its own write end as well. If it stayed open, the read
            // below would wait forever on a helper that ended without printing anything.
            posix_spawn_file_actions_destroy(&acts);
            ::close(out[1]);
            if (pid < 0) fail("noldb3 rebuild could not be started");
            ::waitpid(pid, &status, 0);
        });
        char buf[64] = {};
        // Reading after the wait is possible because the helper prints a single short number,
        // which fits in the pipe's buffer, so it can't block on writing. One byte of buf is held
        // back and the array starts zeroed, so atol finds a terminated string.
        const ssize_t got = ::read(out[0], buf, sizeof buf - 1);
        ::close(out[0]);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("noldb3 rebuild failed");
        p.peak_kb = got > 0 ? std::atol(buf) : -1;  // the tool's, not this process's
        p.entries = w_.n;
        // Sums the whole directory and not just the one file, so anything the tool leaves beside
        // the rebuilt file is counted too.
        p.file_bytes = dir_bytes(std::filesystem::path(rebuild_copy_).parent_path().string());
        // close_phase() has already closed the original, so the engine object is free to open the
        // rebuilt copy. It is closed again before the directory is removed.
        e_.reopen(rebuild_copy_);
        e_.begin_bulk(false);
        checked_scan(w_.sorted_all, "rebuild");
        e_.end_bulk();
        e_.close();
        if (!o_.keep) std::filesystem::remove_all(std::filesystem::path(rebuild_copy_).parent_path());
    }

    const Workload& w_;
    const Options& o_;
    Engine& e_;
    std::string dir_;
    std::string rebuild_copy_;  // the inserted file, for the rebuild phase
    std::vector<Phase> phases_;
};

// Reads everything from fd.
std::string slurp(int fd) {
    // A read error ends the loop just as the end of the data does. The caller then holds a
    // shortened text, which run_forked() turns into an error when it doesn't parse.
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

std::string fresh_dir(const Options& o, const std::string& leaf) {
    // Whatever stands under this leaf is deleted first, so leaf names must differ between runs
    // that are to be kept side by side. Repeats of one engine and size share a name, so with
    // --keep the files of the last one remain.
    std::filesystem::path d = std::filesystem::path(o.dir) / leaf;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d.string();
}

// Runs body in a child process with dir made afresh; its result or the
// error, with the child's peak memory and time.
json run_forked(const std::string& dir, bool keep, const std::function<json()>& body) {
    // A process of its own gives each run a heap and a memory peak that earlier runs have not
    // touched, and a crash there costs one result instead of the whole benchmark. The result comes
    // back as JSON text through this pipe.
    int pipefd[2];
    if (::pipe(pipefd) != 0) fail("pipe failed");
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) fail("fork failed");
    if (pid == 0) {
        ::close(pipefd[0]);
        json out;
        int code = 0;
        // Exceptions must not leave the child's branch, or the child would carry on as a second
        // copy of the parent. They become an error object, and code 2 marks the failure in the
        // exit status too.
        try {
            out = body();
        } catch (const std::exception& e) {
            out = {{"error", e.what()}};
            code = 2;
        }
        std::string s = out.dump();
        // A pipe may accept just part of a long text in one write, so the loop goes on from where
        // the last write stopped. If writing fails, the parent gets a truncated text and reports
        // it as unreadable.
        for (size_t off = 0; off < s.size();) {
            ssize_t k = ::write(pipefd[1], s.data() + off, s.size() - off);
            if (k <= 0) break;
            off += static_cast<size_t>(k);
        }
        ::close(pipefd[1]);
        // _exit skips the exit handlers and static destructors copied from the parent, and the
        // stdio flush along with them, so the buffers are flushed by hand first.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(pipefd[1]);
    // The text has to be drained before the wait below. A child whose result is larger than the
    // pipe's buffer blocks until someone reads, and waiting first would leave both processes
    // stuck. The parent's write end is closed above so that the end of the data can be seen.
    std::string text = slurp(pipefd[0]);
    ::close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The third argument turns exceptions off: bad text yields a discarded value, which is
    // replaced by an error object, so one broken child can't stop the remaining runs.
    json r = text.empty() ? json{{"error", "child died without a result"}} : json::parse(text, nullptr, false);
    if (r.is_discarded()) r = json{{"error", "unreadable result"}};
    // An error the child reported itself is kept when it exits normally. Death by a signal
    // replaces it, as the result can't be relied on then. The number shown is the raw wait status:
    // exit code 1 appears as 256 and SIGKILL as 9.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !r.contains("error")))
        r["error"] = "child ended with status " + std::to_string(status);
    // Covers the child from start to end, unlike the peaks inside the phases, which start anew
    // with each begin().
    r["max_rss_kb"] = ru.ru_maxrss;
    r["seconds"] = secs;
    if (!keep) std::filesystem::remove_all(dir);
    return r;
}

// Runs one engine at one size in a child process; the result or the error.
json run_child(const std::string& name, const Workload& w, const Options& o) {
    const std::string dir = fresh_dir(o, name + "-" + std::to_string(w.n));
    // The engine is created inside the body, thus in the child, and the parent never holds an open
    // database. Capturing by reference is fine because run_forked() returns after the child has
    // ended.
    json r = run_forked(dir, o.keep, [&] {
        auto engine = make_engine(name, w.n, w.shape);
        Runner run(w, o, *engine);
        return run.run(dir);
    });
    // find_run() and runs_of() select by these four values. They are set for failed runs as well,
    // so that the tables can find such a run and print its error.
    r["engine"] = name;
    r["n"] = w.n;
    r["key_shape"] = w.shape.name();
    r["data_len"] = w.shape.data_len;
    return r;
}

// The record phase of one engine at one size, in a child process.
json run_record_child(const std::string& name, uint32_t n, const Options& o) {
    // The prefix keeps these directories apart from those of the key phases, which may use the
    // same engine names and sizes.
    const std::string dir = fresh_dir(o, "records-" + name + "-" + std::to_string(n));
    json r = run_forked(dir, o.keep, [&] { return run_records(name, n, o.seed, dir); });
    r["engine"] = name;
    r["n"] = n;
    return r;
}

// The best time of each phase over several runs of one engine and size,
// with every run's time beside it (ns_per_op_runs) and their spread: the
// worst over the best, less one.
json best_of(std::vector<json> tries) {
    // Needs at least one try. If one of them failed, the first failing result is returned whole,
    // with its error and its own seconds, and no best is formed from the others.
    json best = tries.front();
    for (const json& t : tries)
        if (t.contains("error")) return t;
    // Phases are paired by position, so the tries must list the same phases in the same order,
    // which they do when they come from the same engine, size and options.
    for (size_t k = 0; k < best["phases"].size(); ++k) {
        json& b = best["phases"][k];
        json all = json::array();
        double worst = 0;
        for (size_t i = 0; i < tries.size(); ++i) {
            const json& p = tries[i]["phases"][k];
            const double ns = p["ns_per_op"].get<double>();
            all.push_back(ns);
            worst = std::max(worst, ns);
            if (i == 0) continue;
            // Just the two times are taken from the faster run. Peak memory becomes the highest of
            // all tries, while file size, entries and timed operations stay those of the first.
            if (ns < b["ns_per_op"].get<double>()) {
                b["ns_total"] = p["ns_total"];
                b["ns_per_op"] = p["ns_per_op"];
            }
            if (p.contains("peak_rss_kb"))
                b["peak_rss_kb"] = std::max(b["peak_rss_kb"].get<long>(), p["peak_rss_kb"].get<long>());
        }
        // Times of 120, 100 and 150 ns leave a best of 100 and a spread of 150 / 100 - 1 = 0.5,
        // which the table shows as 50%. A best of zero gives a spread of 0 to avoid the division.
        const double lo = b["ns_per_op"].get<double>();
        b["ns_per_op_runs"] = std::move(all);
        b["spread"] = lo > 0 ? worst / lo - 1 : 0.0;
    }
    double secs = 0;
    for (const json& t : tries) secs += t["seconds"].get<double>();
    // The seconds are those of all tries together, so the progress lines show what the engine cost
    // in total, not the length of its best run.
    best["seconds"] = secs;
    best["runs"] = tries.size();
    return best;
}

// ---- report --------------------------------------------------------------------

double ns_per_op(const json& run, const std::string& phase) {
    // NaN stands for "no figure", whether the run failed or lacks the phase. It passes through
    // ratios unharmed and compares false with everything, so callers can calculate first and test
    // afterwards.
    if (!run.contains("phases")) return NAN;
    for (const auto& p : run["phases"])
        if (p["phase"] == phase) return p["ns_per_op"].get<double>();
    return NAN;
}

// The pointer leads into runs, so that array must stay alive and unchanged while it is used. Shape
// is not compared: with several shapes the caller has to narrow the array with runs_of(), or it
// gets the first shape's run.
const json* find_run(const json& runs, const std::string& engine, uint32_t n) {
    for (const auto& r : runs)
        if (r["engine"] == engine && r["n"] == n) return &r;
    return nullptr;
}

// The runs of one key shape and data length.
json runs_of(const json& runs, const Shape& shape) {
    // This is a copy, and pointers that find_run() returns from it end with it. Callers therefore
    // keep it in a named variable.
    json out = json::array();
    for (const auto& r : runs)
        if (r["key_shape"] == shape.name() && r["data_len"] == shape.data_len) out.push_back(r);
    return out;
}

// Every pair of key shape and data length the options name, shape by shape.
std::vector<Shape> shapes_of(const Options& o) {
    std::vector<Shape> out;
    for (KeyShape k : o.key_shapes)
        for (int len : o.data_lens) out.push_back(Shape{k, len});
    return out;
}

std::string size_label(uint32_t n) {
    // Powers of ten are shortened and other sizes written out: 1000000 gives e = 6 and "1e6",
    // while 20000 rounds to e = 4, and as 10000 is not 20000 it prints in full. From about 3.2e9
    // the exponent rounds to 10 and p wraps to 1410065408, which is none of those sizes, so they
    // print in full too.
    int e = static_cast<int>(std::lround(std::log10(static_cast<double>(n))));
    uint32_t p = 1;
    for (int i = 0; i < e; ++i) p *= 10;
    return p == n ? "1e" + std::to_string(e) : std::to_string(n);
}

// These must match the names the Runner methods pass to begin(). The order here is the order of
// the table.
const char* kPhases[] = {"insert", "lookup", "scan", "delete", "durable", "close", "rebuild"};
// The order must match the xsqlite, xlmdb and xbdb headings in print_tables(), which are written
// out there by hand.
const char* kPeers[] = {"sqlite", "lmdb", "bdb"};

// The rebuild against the insert phase, per entry (an insert phase that
// was sampled counts at its sampled rate).
void print_rebuild_ratio(const json& runs, const Options& o) {
    std::printf("\nnoldb3 rebuild against the insert phase (goal: at most 1.5)\n");
    for (uint32_t n : o.sizes)
        for (const std::string& name : o.engines) {
            const json* r = find_run(runs, name, n);
            if (r == nullptr || !is_noldb3(name) || r->contains("error")) continue;
            const double ins = ns_per_op(*r, "insert"), reb = ns_per_op(*r, "rebuild");
            // Written as a negated comparison so that NaN is skipped along with zero; a plain test
            // for ns <= 0 would let NaN through.
            if (!(ins > 0) || !(reb > 0)) continue;
            std::printf("%-10s %-22s %8.0f ns an entry rebuilt, %8.0f ns an insert, x%.2f\n",
                        size_label(n).c_str(), name.c_str(), reb, ins, reb / ins);
        }
}

void print_tables(const json& runs, const Options& o, const Shape& shape) {
    for (uint32_t n : o.sizes) {
        std::printf("\nN = %s, %s (ns per operation; xPEER = NOLDB3 / peer, below 1 is faster)\n",
                    size_label(n).c_str(), shape.label().c_str());
        std::printf("%-8s %-22s %10s %7s %9s %7s %7s %7s %9s %8s\n", "phase", "engine", "ns/op", "spread",
                    "timed", "xsqlite", "xlmdb", "xbdb", "peakMB", "B/entry");
        std::printf("%-8s %-22s %10s %7s %9s %7s %7s %7s %9s %8s\n", "", "", "(best)", "", "ops", "", "",
                    "", "RSS", "(final)");
        for (const char* phase : kPhases) {
            for (const std::string& name : o.engines) {
                const json* r = find_run(runs, name, n);
                if (r == nullptr) continue;
                if (r->contains("error")) {
                    // A failed run has no phases to show, so its error is printed once, under the
                    // first phase, and passed over in the others.
                    if (std::string(phase) == "insert")
                        std::printf("%-8s %-22s FAILED: %s\n", phase, name.c_str(),
                                    (*r)["error"].get<std::string>().c_str());
                    continue;
                }
                const json* p = nullptr;
                for (const auto& q : (*r)["phases"])
                    if (q["phase"] == phase) p = &q;
                if (p == nullptr) continue;
                double ns = (*p)["ns_per_op"].get<double>();
                uint64_t ops = (*p)["ops"], timed = (*p)["timed_ops"];
                std::string t = timed == ops ? "all" : std::to_string(timed);
                // The spread: the slowest run over the best, less one.
                char spread[16] = "";
                if (p->contains("spread"))
                    std::snprintf(spread, sizeof spread, "%.0f%%", 100 * (*p)["spread"].get<double>());
                std::printf("%-8s %-22s %10.0f %7s %9s", phase, name.c_str(), ns, spread, t.c_str());
                for (const char* peer : kPeers) {
                    const json* pr = find_run(runs, peer, n);
                    // A peer that is absent or failed gives NaN, the test below is then false, and
                    // the column stays blank. A NOLDB3 time of 50 ns against 200 ns for the peer
                    // prints as 0.25. Rows of the peers themselves get no ratios.
                    double pns = pr ? ns_per_op(*pr, phase) : NAN;
                    if (is_noldb3(name) && pns > 0)
                        std::printf(" %7.2f", ns / pns);
                    else
                        std::printf(" %7s", "");
                }
                // Some engines write their pages only at close: the file
                // size counts once everything is on disk.
                std::printf(" %9.1f", (*p)["peak_rss_kb"].get<long>() / 1024.0);
                uint64_t entries = (*p)["entries"];
                if (std::string(phase) == "close" && entries > 0)
                    std::printf(" %8.1f", static_cast<double>((*p)["file_bytes"].get<uint64_t>()) / entries);
                std::printf("\n");
            }
        }
    }

    std::printf("\nNOLDB3 lookups by size, %s (ns per lookup; x1e5 = against N = 1e5)\n",
                shape.label().c_str());
    std::printf("%-10s", "N");
    for (const std::string& name : o.engines)
        if (is_noldb3(name)) std::printf(" %22s %6s", name.c_str(), "x1e5");
    std::printf("\n");
    for (uint32_t n : o.sizes) {
        std::printf("%-10s", size_label(n).c_str());
        for (const std::string& name : o.engines) {
            if (!is_noldb3(name)) continue;
            const json* r = find_run(runs, name, n);
            // The x1e5 column needs a run at exactly 100000. Without that size among the options
            // the ratio is NaN and prints as such, while the absolute time is still shown.
            const json* base = find_run(runs, name, 100000);
            double ns = r ? ns_per_op(*r, "lookup") : NAN;
            double b = base ? ns_per_op(*base, "lookup") : NAN;
            std::printf(" %22.0f %6.2f", ns, ns / b);
        }
        std::printf("\n");
    }

    bool header = false;
    for (uint32_t n : o.sizes) {
        const json* r = find_run(runs, "noldb3-shared", n);
        // The heading waits for the first usable figure, so nothing at all is printed when the
        // engine was not run or its measurement came back as null.
        if (r == nullptr || !r->contains("bracket_ns") || !(*r)["bracket_ns"].is_number()) continue;
        if (!header) std::printf("\nNOLDB3 shared, a call that only runs its brackets (CGETCNT)\n");
        header = true;
        std::printf("%-10s %8.0f ns\n", size_label(n).c_str(), (*r)["bracket_ns"].get<double>());
    }
}

// With several shapes: each NOLDB3 engine's time over LMDB's (over the
// first peer that ran where LMDB did not), by shape, size and phase.
void print_shape_ratios(const json& runs, const Options& o) {
    const std::vector<Shape> shapes = shapes_of(o);
    if (shapes.size() < 2) return;
    std::string peer;
    // The peer is chosen from the engines asked for, in this order of preference, not by whether
    // its runs succeeded. Where the chosen peer failed, its cells print as NaN and no other peer
    // takes its place.
    for (const char* p : {"lmdb", "sqlite", "bdb"})
        if (peer.empty() && std::find(o.engines.begin(), o.engines.end(), p) != o.engines.end()) peer = p;
    if (peer.empty()) return;
    const char* phases[] = {"insert", "lookup", "scan", "delete"};
    for (const std::string& name : o.engines) {
        if (!is_noldb3(name)) continue;
        std::printf("\n%s / %s by key shape and data length (ns over ns; below 1: NOLDB3 is faster)\n",
                    name.c_str(), peer.c_str());
        std::printf("%-10s %5s %6s", "keys", "data", "N");
        for (const char* ph : phases) std::printf(" %8s", ph);
        std::printf("\n");
        for (const Shape& shape : shapes) {
            // Held in a variable for the whole of the size loop, because me and them point into
            // it.
            const json mine = runs_of(runs, shape);
            for (uint32_t n : o.sizes) {
                const json* me = find_run(mine, name, n);
                const json* them = find_run(mine, peer, n);
                std::printf("%-10s %5d %6s", shape.name().c_str(), shape.data_len, size_label(n).c_str());
                for (const char* ph : phases) {
                    const double a = me ? ns_per_op(*me, ph) : NAN, b = them ? ns_per_op(*them, ph) : NAN;
                    std::printf(" %8.2f", a / b);
                }
                std::printf("\n");
            }
        }
    }
}

// Adds a bracket in the batched run of the K-process phase.
constexpr int kMultiprocBatch = 100;

// Shared mode in one program by calls per bracket, against exclusive mode.
const char* kBatches[][2] = {{"noldb3-shared", "1"},
                             {"noldb3-shared-b10", "10"},
                             {"noldb3-shared-b100", "100"},
                             {"noldb3-shared-b1000", "1000"}};

void print_batches(const json& runs, const Options& o) {
    for (uint32_t n : o.sizes) {
        const json* ex = find_run(runs, "noldb3-excl-large", n);
        bool header = false;
        for (const auto& b : kBatches) {
            const json* r = find_run(runs, b[0], n);
            if (r == nullptr || r->contains("error")) continue;
            if (!header) {
                std::printf("\nN = %s, NOLDB3 shared by calls per bracket (ns per call; x = over "
                            "excl-large)\n%-6s",
                            size_label(n).c_str(), "calls");
                for (const char* ph : {"insert", "lookup", "scan", "delete"})
                    std::printf(" %10s %6s", ph, "x");
                std::printf("\n");
                header = true;
            }
            std::printf("%-6s", b[1]);
            for (const char* ph : {"insert", "lookup", "scan", "delete"}) {
                // Without an exclusive run of the same size e is NaN, so the time still prints and
                // the ratio shows as NaN. A shared call of 300 ns against 200 ns in exclusive mode
                // gives 1.50.
                const double ns = ns_per_op(*r, ph), e = ex ? ns_per_op(*ex, ph) : NAN;
                std::printf(" %10.0f %6.2f", ns, ns / e);
            }
            std::printf("\n");
        }
    }
}

// Results that don't name a batch count as single calls.
int batch_of(const json& r) { return r.contains("batch") ? r["batch"].get<int>() : 1; }

void print_multiproc(const json& mp) {
    if (mp.empty()) return;
    std::printf("\nNOLDB3 shared file, K processes adding disjoint keys (single calls, and in write\n"
                "brackets of %d adds; xK=1 against one process with the same brackets)\n",
                kMultiprocBatch);
    std::printf("%-4s %7s %8s %10s %12s %8s\n", "K", "batch", "adds", "seconds", "adds/s", "xK=1");
    std::map<int, double> one;
    for (const auto& r : mp) {
        if (r.contains("error")) {
            std::printf("%-4d %7d FAILED: %s\n", r["procs"].get<int>(), batch_of(r),
                        r["error"].get<std::string>().c_str());
            continue;
        }
        double rate = r["adds_per_second"];
        if (r["procs"] == 1) one[batch_of(r)] = rate;
        // The base is the rate of the one-process row with the same batch, remembered as the rows
        // go by. That row has to come before the larger K: with --mp-procs 8,1 the row for 8 has
        // no base yet and its ratio prints as NaN.
        const double base = one.count(batch_of(r)) ? one[batch_of(r)] : NAN;
        std::printf("%-4d %7d %8llu %10.3f %12.0f %8.2f\n", r["procs"].get<int>(), batch_of(r),
                    static_cast<unsigned long long>(r["adds"].get<uint64_t>()), r["seconds"].get<double>(),
                    rate, rate / base);
    }
}

// The performance goals, checked where the run has the numbers.
json check_goals(const json& runs, const json& mp) {
    json goals = json::array();
    auto add = [&](const std::string& what, double value, double limit) {
        // A goal with a missing side is left out altogether, so a run with few engines or small
        // sizes doesn't show misses for things it never measured. This is what lets the calls
        // below pass NaN freely.
        if (std::isnan(value) || std::isnan(limit)) return;
        goals.push_back({{"goal", what}, {"value", value}, {"limit", limit}, {"met", value <= limit}});
    };
    // The comparisons with peers and between modes are made at this size alone. If it was not run,
    // both pointers are null and these goals drop out through add().
    const uint32_t n = 1000000;
    const json* ex = find_run(runs, "noldb3-excl-large", n);
    const json* sh = find_run(runs, "noldb3-shared", n);
    for (const char* phase : {"insert", "lookup", "scan", "delete", "durable"}) {
        std::string ph = phase;
        double me = ex ? ns_per_op(*ex, ph) : NAN;
        double fastest = NAN, sq = NAN, bdb = NAN;
        for (const char* peer : kPeers) {
            const json* r = find_run(runs, peer, n);
            double v = r ? ns_per_op(*r, ph) : NAN;
            // The isnan test on fastest lets the first valid time in, since a comparison with NaN
            // would reject them all. Peers without a figure are passed over.
            if (!std::isnan(v) && (std::isnan(fastest) || v < fastest)) fastest = v;
            if (std::string(peer) == "sqlite") sq = v;
            if (std::string(peer) == "bdb") bdb = v;
        }
        add("1e6 " + ph + ": excl-large ns <= fastest peer", me, fastest);
        add("1e6 " + ph + ": excl-large ns <= 0.8 x sqlite", me, 0.8 * sq);
        add("1e6 " + ph + ": excl-large ns <= bdb", me, bdb);
        if (ph != "durable") {
            double s = sh ? ns_per_op(*sh, ph) : NAN;
            // The fixed 2000 ns is an allowance for the brackets around each single call: an
            // exclusive time of 500 ns gives a limit of 3000. The second form below puts the
            // measured bracket cost in its place, so with 900 ns the limit would be 1900.
            add("1e6 " + ph + ": shared ns <= 2 x excl-large + 2000", s, 2 * me + 2000);
            // The same with the brackets' cost as this machine measures it.
            double b = sh && sh->contains("bracket_ns") && (*sh)["bracket_ns"].is_number()
                           ? (*sh)["bracket_ns"].get<double>()
                           : NAN;
            add("1e6 " + ph + ": shared ns <= 2 x excl-large + brackets", s, 2 * me + b);
        }
    }
    // Shared mode in one program: batches of 100 within 1.5 times exclusive
    // mode, a single-call lookup within exclusive mode plus 1.5 us.
    const json* b100 = find_run(runs, "noldb3-shared-b100", n);
    for (const char* phase : {"insert", "lookup", "scan", "delete"}) {
        const double me = ex ? ns_per_op(*ex, phase) : NAN;
        add(std::string("1e6 ") + phase + ": shared, 100 a bracket <= 1.5 x excl-large",
            b100 ? ns_per_op(*b100, phase) : NAN, 1.5 * me);
    }
    if (ex && sh) add("1e6 lookup: shared single calls <= excl-large + 1500", ns_per_op(*sh, "lookup"),
                      ns_per_op(*ex, "lookup") + 1500);
    // As a ratio to one process: single calls at least 0.8, batches 0.9.
    for (auto [batch, limit] : {std::pair{1, 0.8}, std::pair{kMultiprocBatch, 0.9}}) {
        // The rate at 8 processes is divided by the rate at one process with the same batch: 45000
        // against 50000 adds per second gives 0.90. Failed rows and other process counts are
        // ignored, and if either rate is missing the goal is left out.
        double one = NAN, eight = NAN;
        for (const auto& r : mp) {
            if (r.contains("error") || batch_of(r) != batch) continue;
            if (r["procs"] == 1) one = r["adds_per_second"];
            if (r["procs"] == 8) eight = r["adds_per_second"];
        }
        if (std::isnan(one) || std::isnan(eight)) continue;
        const std::string what = batch == 1 ? "8 processes add >= 0.8 x one process"
                                            : "8 processes adding 100 a bracket >= 0.9 x one process";
        // Built here and not through add(), since this is a goal where higher is better, while
        // add() counts a value at or below its limit as met.
        goals.push_back({{"goal", what}, {"value", eight / one}, {"limit", limit},
                         {"met", eight / one >= limit}});
    }
    const json* l5 = find_run(runs, "noldb3-excl-large", 100000);
    const json* l7 = find_run(runs, "noldb3-excl-large", 10000000);
    if (l5 && l7) {
        double a = ns_per_op(*l5, "lookup"), b = ns_per_op(*l7, "lookup");
        // A time of 400 ns at 1e5 allows 640 ns at 1e7, a hundred times the entries. Either run
        // may have failed; its time is then NaN and add() drops the goal.
        add("lookup ns at 1e7 <= 1.6 x at 1e5", b, 1.6 * a);
    }
    return goals;
}

void print_goals(const json& goals) {
    // A missed goal is information and no failure: main() takes its exit status from failed runs,
    // not from this list.
    if (goals.empty()) return;
    std::printf("\nGoals\n");
    for (const auto& g : goals)
        std::printf("  %-4s %-50s %12.2f  limit %12.2f\n", g["met"].get<bool>() ? "met" : "MISS",
                    g["goal"].get<std::string>().c_str(), g["value"].get<double>(), g["limit"].get<double>());
}

// ---- options -------------------------------------------------------------------

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    // Empty items are dropped, so "a,,b" gives two entries and an empty text gives none. Callers
    // that need at least one value must check for it.
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

uint32_t parse_count(const std::string& s) {
    double v = std::stod(s);  // takes 1e6 as well as 1000000
    // The upper bound keeps the value inside uint32_t, so the conversion below is well defined; a
    // fraction is cut off. The lower bound keeps n / 2 in sample_count() at one or more. The
    // exception type derives from std::logic_error, as do those of stod, and parse() turns them
    // all into the usage message.
    if (v < 2 || v > 4e9) throw std::invalid_argument("count out of range: " + s);
    return static_cast<uint32_t>(v);
}

// Doesn't return, which lets parse() call it in the middle of a check and go on as if the value
// were good. The exit status 64 tells a wrong command line apart from the 1 of failed runs.
[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr,
                 "noldb3_bench: %s\n"
                 "usage: noldb3_bench [--sizes 1e4,1e5,1e6] [--big] [--engines a,b,...] [--json FILE]\n"
                 "                    [--dir DIR] [--sample N] [--full] [--mp-adds N]\n"
                 "                    [--mp-procs 1,2,4,8] [--seed N] [--repeat N] [--keep]\n"
                 "                    [--phases keys,records] [--record-sizes 1e5,1e6]\n"
                 "                    [--key-shape decimal16,binary8,random32,long64] [--data-len 32,100]\n"
                 "       noldb3_bench --netfs MOUNT1:MOUNT2 [--mp-procs 1,2,4,8] [--net-adds N]\n"
                 "                    [--net-keys N] [--repeat N] [--dir DIR] [--json FILE]\n"
                 "engines:",
                 msg);
    for (const auto& e : engine_names()) std::fprintf(stderr, " %s", e.c_str());
    std::fprintf(stderr, "\n");
    std::exit(64);
}

Options parse(int argc, char** argv) {
    Options o;
    // Takes i by reference and moves it onto the value, so the loop's own increment then goes to
    // the next option. The check comes first, since an option at the end of the line has nothing
    // after it.
    auto value = [&](int& i) -> std::string {
        if (i + 1 >= argc) usage((std::string(argv[i]) + " needs a value").c_str());
        return argv[++i];
    };
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--sizes") {
                o.sizes.clear();
                for (const auto& s : split(value(i))) o.sizes.push_back(parse_count(s));
            } else if (a == "--big") {
                // Adds the size once, however often the option is given. Options apply from left
                // to right, and a later --sizes clears the list, including what was added here.
                if (std::find(o.sizes.begin(), o.sizes.end(), 10000000u) == o.sizes.end())
                    o.sizes.push_back(10000000);
            } else if (a == "--engines") {
                o.engines = split(value(i));
                for (const auto& e : o.engines)
                    if (std::find(engine_names().begin(), engine_names().end(), e) == engine_names().end())
                        usage(("unknown engine " + e).c_str());
            } else if (a == "--json") {
                o.json_path = value(i);
            } else if (a == "--dir") {
                o.dir = value(i);
            } else if (a == "--sample") {
                o.sample = parse_count(value(i));
            } else if (a == "--full") {
                o.full_limit = UINT32_MAX;
            } else if (a == "--mp-adds") {
                std::string v = value(i);
                // Zero has to be handled apart because parse_count() refuses values below 2, and
                // here it has a meaning of its own: no K-process phase.
                o.mp_adds = v == "0" ? 0 : parse_count(v);
            } else if (a == "--mp-procs") {
                o.mp_procs.clear();
                for (const auto& s : split(value(i))) o.mp_procs.push_back(std::stoi(s));
            } else if (a == "--seed") {
                // Base 0 lets the prefix decide, so the seed may be given in decimal or, with 0x,
                // in hexadecimal.
                o.seed = std::stoull(value(i), nullptr, 0);
            } else if (a == "--repeat") {
                o.repeat = std::stoi(value(i));
                if (o.repeat < 1 || o.repeat > 20) usage("--repeat takes 1..20");
            } else if (a == "--keep") {
                o.keep = true;
            } else if (a == "--netfs") {
                std::string v = value(i);
                size_t colon = v.find(':');
                if (colon == std::string::npos) usage("--netfs takes MOUNT1:MOUNT2");
                // Split at the first colon, so the first mount's path can't contain one.
                // run_network() writes the keys for its reads through the first mount and reads
                // them through the second.
                o.netfs = {v.substr(0, colon), v.substr(colon + 1)};
            } else if (a == "--net-adds") {
                o.net_adds = parse_count(value(i));
            } else if (a == "--net-keys") {
                o.net_keys = parse_count(value(i));
            } else if (a == "--phases") {
                // Naming phases replaces the default of running both, so the two flags are cleared
                // before the list is read.
                o.keys = o.records = false;
                for (const auto& ph : split(value(i))) {
                    if (ph == "keys")
                        o.keys = true;
                    else if (ph == "records")
                        o.records = true;
                    else
                        usage(("unknown phase " + ph + " (keys, records)").c_str());
                }
            } else if (a == "--key-shape") {
                o.key_shapes.clear();
                for (const auto& k : split(value(i))) {
                    const auto shape = parse_key_shape(k);
                    if (!shape) usage(("unknown key shape " + k).c_str());
                    o.key_shapes.push_back(*shape);
                }
            } else if (a == "--data-len") {
                o.data_lens.clear();
                for (const auto& d : split(value(i))) {
                    const int len = std::stoi(d);
                    if (len < 0 || len > kMaxDataLen)
                        usage(("--data-len takes 0.." + std::to_string(kMaxDataLen)).c_str());
                    o.data_lens.push_back(len);
                }
            } else if (a == "--record-sizes") {
                o.record_sizes.clear();
                for (const auto& s : split(value(i))) o.record_sizes.push_back(parse_count(s));
            } else {
                usage(("unknown argument " + a).c_str());
            }
        }
    } catch (const std::logic_error& e) {
        // Catches what stoi, stod and stoull throw for text that is no number or is out of range,
        // along with parse_count()'s own error, so a bad number ends in the usage message and not
        // in an abort.
        usage(e.what());
    }
    // Checked after the loop, when the list is final, so it doesn't matter where on the line the
    // option stood.
    for (int k : o.mp_procs)
        if (k < 1 || k > 64) usage("--mp-procs takes 1..64");
    if (o.key_shapes.empty() || o.data_lens.empty()) usage("--key-shape and --data-len need a value");
    return o;
}

// ---- network volume ----------------------------------------------------------

// The best of `repeat` runs by `rate` (higher is better), or the first failure.
template <class Run>
json best_run(int repeat, const char* rate, Run&& run) {
    // Null means no run has been kept yet. Rates of 900, 1100 and 1000 keep the second run whole,
    // with all its other figures. A failure ends the series at once. repeat must be at least 1,
    // which parse() ensures, or null would be returned.
    json best;
    for (int t = 0; t < repeat; ++t) {
        json x = run();
        if (x.contains("error")) return x;
        if (best.is_null() || x[rate].get<double>() > best[rate].get<double>()) best = std::move(x);
    }
    return best;
}

// NaN for a missing value lets the tables of run_network() print a row for a failed run without a
// special case.
double num(const json& r, const char* key) { return r.contains(key) ? r[key].get<double>() : NAN; }

// The K-program phase and the reads, on this machine's disk and over two
// mounts of a network volume.
int run_network(const Options& o) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::filesystem::create_directories(o.dir);
    auto started = Clock::now();
    // A list of one directory, so the local runs go through the same call as the network runs,
    // which pass their two mounts.
    const std::vector<std::string> local = {o.dir};
    bool failed = false;
    json mp = json::array();
    for (int k : o.mp_procs) {
        json row = {{"procs", k}};
        // Local and network runs of one K follow each other directly, so that each ratio in the
        // table compares runs made close together in time.
        for (const auto& [where, dirs] : {std::pair{"local", local}, std::pair{"network", o.netfs}}) {
            json r = best_run(o.repeat, "adds_per_second",
                              [&] { return run_multiproc(k, o.net_adds, o.seed, dirs, o.keep); });
            std::fprintf(stderr, "  %s, %d program%s: %s\n", where, k, k == 1 ? "" : "s",
                         r.contains("error") ? r["error"].get<std::string>().c_str() : "done");
            failed |= r.contains("error");
            row[where] = std::move(r);
        }
        mp.push_back(std::move(row));
    }
    json reads;
    // On the local side both directories are the same; over the network the file is written
    // through one mount and read through the other.
    for (const auto& [where, w, r] : {std::tuple{"local", o.dir, o.dir}, {"network", o.netfs[0], o.netfs[1]}}) {
        // Fastest lookups kept; the other figures come from the same run.
        json x = best_run(o.repeat, "lookup_single_per_second", [&] {
            json y = run_batched_reads(o.net_keys, o.seed, w, r, o.keep);
            // best_run() keeps the highest value, whereas the measurement is a time where lower is
            // better. The rate turns it round: 2000 ns a lookup becomes 500000 per second.
            if (!y.contains("error")) y["lookup_single_per_second"] = 1e9 / y["lookup_single_ns"].get<double>();
            return y;
        });
        std::fprintf(stderr, "  %s reads: %s\n", where, x.contains("error") ? x["error"].get<std::string>().c_str() : "done");
        failed |= x.contains("error");
        reads[where] = std::move(x);
    }

    std::printf("\nShared file, K programs adding disjoint keys (%u adds, every add its own call);\n"
                "over the network the programs alternate between the two mounts\n",
                o.net_adds);
    std::printf("%-4s %12s %12s %12s %12s\n", "K", "local add/s", "net add/s", "net ms/add", "net/local");
    for (const auto& row : mp) {
        // Milliseconds per add are 1000 over the rate: 250 adds per second is 4.00 ms, and against
        // 10000 locally the last column shows 0.025. A failed side is NaN and marks the figures
        // that depend on it.
        double l = num(row["local"], "adds_per_second"), n = num(row["network"], "adds_per_second");
        std::printf("%-4d %12.0f %12.0f %12.2f %12.3f\n", row["procs"].get<int>(), l, n, 1e3 / n, n / l);
    }
    std::printf("\nShared file of %u keys, ns per call: each call its own bracket, or 100 calls\n"
                "under one read bracket (STRTREAD/ENDREAD); written through one mount, read\n"
                "through the other\n",
                o.net_keys);
    std::printf("%-8s %12s %12s %12s %12s %12s\n", "where", "lookup", "lookup/100", "walk", "walk/100",
                "brackets");
    for (const char* where : {"local", "network"}) {
        const json& x = reads[where];
        std::printf("%-8s %12.0f %12.0f %12.0f %12.0f %12.0f\n", where, num(x, "lookup_single_ns"),
                    num(x, "lookup_batch_ns"), num(x, "walk_single_ns"), num(x, "walk_batch_ns"),
                    num(x, "bracket_ns"));
    }
    json all = {{"netfs", o.netfs},     {"adds", o.net_adds}, {"keys", o.net_keys}, {"repeat", o.repeat},
                {"multiprocess", mp},   {"reads", reads},
                {"seconds", std::chrono::duration<double>(Clock::now() - started).count()}};
    std::ofstream(o.json_path) << all.dump(2) << "\n";
    std::printf("\nresults: %s (%.0f s)\n", o.json_path.c_str(), all["seconds"].get<double>());
    if (failed) std::fprintf(stderr, "noldb3_bench: some runs FAILED (see above)\n");
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
    using namespace bench;
    // Must come before parse(), which doesn't know this option and would end in the usage message.
    // The helper gets everything from the tool's path on, and does no benchmark work of its own.
    if (argc >= 3 && std::string(argv[1]) == "--peak-of") return peak_of(argv + 2);
    // rebuild_phase() starts this path with posix_spawn, which doesn't search PATH, so the program
    // has to be started by a path that is valid from the current directory.
    self_ = argv[0];
    Options o = parse(argc, argv);
    if (!o.netfs.empty()) return run_network(o);
    // Line buffering sends finished lines out at once, even into a file. Text still waiting in the
    // buffer at a fork would be copied into the child and printed a second time by its fflush.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::filesystem::create_directories(o.dir);
    auto started = Clock::now();
    json runs = json::array();
    bool failed = false;

    // The runs of each size go round by round, every engine once a round,
    // in the listed order and then in the reverse order, so that neither
    // a drift of the machine's load nor an engine's place in the order
    // favours one engine.
    for (const Shape& shape : o.keys ? shapes_of(o) : std::vector<Shape>{}) {
        for (uint32_t n : o.sizes) {
            std::fprintf(stderr, "N = %s, %s: building the workload\n", size_label(n).c_str(),
                         shape.label().c_str());
            // Built once in the parent and inherited by each forked child, so all engines and
            // rounds get the same keys in the same order, and building it is in nobody's time.
            Workload w = Workload::build(n, o.seed, shape);
            const size_t count = o.engines.size();
            std::vector<std::vector<json>> tries(count);
            for (int t = 0; t < o.repeat; ++t)
                for (size_t j = 0; j < count; ++j) {
                    // With three engines the rounds run 0 1 2, then 2 1 0, then 0 1 2 again.
                    const size_t e = t % 2 == 0 ? j : count - 1 - j;
                    std::vector<json>& mine = tries[e];
                    // An engine that has failed is not run again at this size and shape. Its
                    // failure stays in tries, where best_of() finds it and returns it as the
                    // result.
                    if (!mine.empty() && mine.back().contains("error")) continue;
                    mine.push_back(run_child(o.engines[e], w, o));
                }
            for (size_t e = 0; e < count; ++e) {
                const std::string& name = o.engines[e];
                json r = best_of(std::move(tries[e]));
                std::fprintf(stderr, "  %-22s %8.1f s%s%s\n", name.c_str(), r["seconds"].get<double>(),
                             r.contains("error") ? "  FAILED: " : "",
                             r.contains("error") ? r["error"].get<std::string>().c_str() : "");
                failed |= r.contains("error");
                runs.push_back(std::move(r));
            }
        }
    }

    json records = json::array();
    for (uint32_t n : o.records ? o.record_sizes : std::vector<uint32_t>{}) {
        // The engines of the record phase come from their own list; --engines has no effect on
        // them.
        for (const std::string& name : record_engines()) {
            std::vector<json> tries;
            for (int t = 0; t < o.repeat; ++t) {
                tries.push_back(run_record_child(name, n, o));
                // The failed try is already in the list, so best_of() gets at least one entry and
                // reports the error.
                if (tries.back().contains("error")) break;
            }
            json r = best_of(std::move(tries));
            std::fprintf(stderr, "  records %-8s N = %-6s %8.1f s%s%s\n", name.c_str(),
                         size_label(n).c_str(), r["seconds"].get<double>(),
                         r.contains("error") ? "  FAILED: " : "",
                         r.contains("error") ? r["error"].get<std::string>().c_str() : "");
            failed |= r.contains("error");
            records.push_back(std::move(r));
        }
    }

    json mp = json::array();
    // These runs belong to the key phases, so --phases records leaves them out as well. All
    // single-call rows come first and then the batched ones, each in the order of mp_procs, and
    // print_multiproc() and check_goals() tell them apart by batch.
    if (o.keys && o.mp_adds > 0) {
        for (int batch : {1, kMultiprocBatch}) {
            for (int k : o.mp_procs) {
                json r = best_run(o.repeat, "adds_per_second", [&] {
                    return run_multiproc(k, o.mp_adds, o.seed, {o.dir}, o.keep, batch);
                });
                std::fprintf(stderr, "  shared, %d process%s, %d a bracket: %s\n", k, k == 1 ? "" : "es",
                             batch, r.contains("error") ? r["error"].get<std::string>().c_str() : "done");
                failed |= r.contains("error");
                mp.push_back(std::move(r));
            }
        }
    }

    json goals = json::array();
    if (o.keys) {
        for (const Shape& shape : shapes_of(o)) {
            // Everything printed for a shape works on this filtered copy, because find_run()
            // doesn't look at the shape.
            const json mine = runs_of(runs, shape);
            print_tables(mine, o, shape);
            print_rebuild_ratio(mine, o);
            print_batches(mine, o);
            // Goals of the default workload keep their names; others name their shape.
            const std::string tag = shape.label() == Shape{}.label() ? "" : shape.label() + ": ";
            // The empty array holds back the goals for several processes, which don't depend on
            // the shape. They are added once, further down, by a call with the multiprocess
            // results and no engine runs.
            for (json g : check_goals(mine, json::array())) {
                g["goal"] = tag + g["goal"].get<std::string>();
                goals.push_back(std::move(g));
            }
        }
        print_shape_ratios(runs, o);
        print_multiproc(mp);
    }
    print_records(records, o.record_sizes);
    for (json g : check_goals(json::array(), mp)) goals.push_back(std::move(g));
    for (const char* phase : {"add", "find+read", "seq", "update", "delete"}) {
        // As with the key phases, these goals exist at 1000000 entries alone. When either engine
        // has no figure for the phase, the goal is left out.
        const json* me = find_run(records, "noldb3", 1000000);
        const json* sq = find_run(records, "sqlite", 1000000);
        const double a = me ? ns_per_op(*me, phase) : NAN, b = sq ? ns_per_op(*sq, phase) : NAN;
        if (!std::isnan(a) && !std::isnan(b))
            goals.push_back({{"goal", std::string("1e6 records ") + phase + ": noldb3 ns <= sqlite"},
                             {"value", a}, {"limit", b}, {"met", a <= b}});
    }
    print_goals(goals);

    json shapes = json::array();
    for (const Shape& shape : shapes_of(o))
        shapes.push_back({{"key_shape", shape.name()}, {"key_len", shape.key_len()}, {"data_len", shape.data_len}});
    json all = {{"sizes", o.sizes},
                {"engines", o.engines},
                {"shapes", shapes},
                {"sample", o.sample},
                {"full_sync_limit", o.full_limit},
                {"seed", o.seed},
                {"repeat", o.repeat},
                {"noldb3_large_cache_cap_buffers", 32767},
                {"runs", runs},
                {"multiprocess", mp},
                {"records", records},
                {"goals", goals},
                {"seconds", std::chrono::duration<double>(Clock::now() - started).count()}};
    // Written even when runs have failed: their entries are in it with an error in place of the
    // phases, and the exit status below tells a calling script about them.
    std::ofstream(o.json_path) << all.dump(2) << "\n";
    std::printf("\nresults: %s (%.0f s)\n", o.json_path.c_str(), all["seconds"].get<double>());
    if (failed) {
        std::fprintf(stderr, "noldb3_bench: some runs FAILED (see above)\n");
        return 1;
    }
    return 0;
}
