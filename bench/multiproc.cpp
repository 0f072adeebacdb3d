/*
 * Times several processes adding to one NOLDB3 file at once, then compares the file with the
 * expected keys. One child creates the file and the adders are forked after it. Two pipes give
 * them a common start: each sends a byte once it is open and waits for a byte back. Failures
 * travel as exit codes, which wait_code collects and exit_text words. The comparison runs in a
 * further child, outside the timed span and only when every adder returned 0.
 */
#include "bench/multiproc.h"

#include <noldb3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <numeric>
#include <vector>

#include "bench/workload.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Each process reports through its exit code alone.
enum Exit { kOk = 0, kOpen = 10, kAdd = 11, kClose = 12, kSync = 13, kCheck = 14 };

const char* exit_text(int code) {
    switch (code) {
    case kOpen: return "open failed";
    case kAdd: return "an add failed";
    case kClose: return "close failed";
    case kSync: return "start signal lost";
    case kCheck: return "the file does not hold exactly the keys added";
    default: return "process failed";
    }
}

int adder(const std::string& path, const std::vector<uint32_t>& order, int p, int procs, int batch,
          int ready, int go) {
    KRBUFNUML(noldb3_buffers_for(static_cast<uint32_t>(order.size())));
    IDXFILE h{};
    if (BOPEN(&h, path.c_str(), 'S', 2, nullptr) != 0) return kOpen;
    const Shape shape;  // the default keys and data
    const KeySet keys(shape, static_cast<uint32_t>(order.size()));
    const auto len = static_cast<int16_t>(shape.data_len);
    char c = 1;
    // Opening the file and building the keys come before this handshake, so neither counts in the
    // measured time.
    if (::write(ready, &c, 1) != 1 || ::read(go, &c, 1) != 1) return kSync;
    uint8_t data[kMaxDataLen];
    int in_bracket = 0;
    // Process p starts at p and steps by procs: of 4 processes, number 1 takes order[1], order[5],
    // order[9], so no two add the same key.
    for (size_t i = static_cast<size_t>(p); i < order.size(); i += static_cast<size_t>(procs)) {
        // A bracket opens only when an add follows, so none is left empty: 7 keys in batches of 3
        // give brackets of 3, 3 and 1, the last closed after the loop.
        if (batch > 1 && in_bracket == 0 && STRTWRIT(&h) != 0) return kAdd;
        make_data(order[i], len, data);
        if (CUNQADD(&h, 1, keys[order[i]].b, 0, data, len) != 0) return kAdd;
        if (batch > 1 && ++in_bracket == batch) {
            in_bracket = 0;
            if (ENDWRIT(&h) != 0) return kAdd;
        }
    }
    if (in_bracket > 0 && ENDWRIT(&h) != 0) return kAdd;
    return MCLOSE(&h) == 0 ? kOk : kClose;
}

int checker(const std::string& path, uint32_t adds) {
    const Shape shape;
    const KeySet keys(shape, adds);
    const auto len = static_cast<int16_t>(shape.data_len);
    std::vector<uint32_t> sorted(adds);
    std::iota(sorted.begin(), sorted.end(), 0u);
    std::sort(sorted.begin(), sorted.end(), [&](uint32_t a, uint32_t b) {
        return std::memcmp(keys[a].b, keys[b].b, static_cast<size_t>(keys[a].len)) < 0;
    });
    IDXFILE h{};
    if (BOPEN(&h, path.c_str(), 'E', 1, nullptr) != 0) return kOpen;
    uint8_t data[kMaxDataLen];
    uint32_t i = 0;
    int16_t rc = CFIRST(&h, 1, data, len);
    for (; rc == 0; rc = CNEXT(&h, 1, data, len), ++i) {
        if (i >= adds || std::strcmp(reinterpret_cast<const char*>(h.curkeybuf),
                                     reinterpret_cast<const char*>(keys[sorted[i]].b)) != 0 ||
            !data_matches(sorted[i], len, data))
            return kCheck;
    }
    // The loop catches wrong and surplus keys; a file that ends early passes every test in it and
    // shows only in i.
    if (rc != KR_NOTFOUND || i != adds) return kCheck;
    return MCLOSE(&h) == 0 ? kOk : kClose;
}

// Runs f in a child process; its pid.
template <class F>
pid_t spawn(F&& f) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child holds copies of the parent's stdio buffers; _exit ends it without flushing
        // them a second time or running exit handlers.
        int code = f();
        ::_exit(code);
    }
    return pid;
}

// Death by signal maps above 128, so SIGKILL (9) gives 137; that and the -1 of a failed fork both
// read "process failed".
int wait_code(pid_t pid) {
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

nlohmann::json run_multiproc(int procs, uint32_t adds, uint64_t seed,
                             const std::vector<std::string>& dirs, bool keep, int batch) {
    nlohmann::json r = {{"procs", procs}, {"adds", adds}, {"views", dirs.size()}, {"batch", batch}};
    const std::string leaf = "shared-" + std::to_string(procs);
    const std::filesystem::path d = std::filesystem::path(dirs.at(0)) / leaf;
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    const std::string path = (d / "shared.idx").string();
    // The file is created through dirs[0] alone, so every other entry must show that same
    // directory. With 2 views, process 3 uses dirs[1].
    auto path_of = [&](int p) {
        return (std::filesystem::path(dirs[static_cast<size_t>(p) % dirs.size()]) / leaf / "shared.idx").string();
    };

    Rng rng(seed ^ 0x5348415245ull);
    const std::vector<uint32_t> order = permutation(adds, rng);

    int code = wait_code(spawn([&] {
        IDXFILE h{};
        if (CCREATE(&h, path.c_str()) != 0) return kOpen;
        return MCLOSE(&h) == 0 ? kOk : kClose;
    }));
    if (code != 0) {
        r["error"] = std::string("create: ") + exit_text(code);
        return r;
    }

    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) {
        r["error"] = "pipe failed";
        return r;
    }
    std::vector<pid_t> pids;
    for (int p = 0; p < procs; ++p)
        pids.push_back(spawn([&] {
            ::close(ready[0]);
            ::close(go[1]);
            return adder(path_of(p), order, p, procs, batch, ready[1], go[0]);
        }));
    ::close(ready[1]);
    ::close(go[0]);
    char c;
    int opened = 0;
    while (opened < procs && ::read(ready[0], &c, 1) == 1) ++opened;
    // Read before the first release byte, so no add can precede the clock.
    auto t0 = Clock::now();
    for (int p = 0; p < procs; ++p)
        if (::write(go[1], &c, 1) != 1) break;
    ::close(go[1]);
    ::close(ready[0]);
    std::string error;
    // Every child is waited for even after a failure; the first failure in process order is the
    // one reported.
    for (pid_t pid : pids)
        if (int rc = wait_code(pid); rc != 0 && error.empty()) error = exit_text(rc);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (opened < procs && error.empty()) error = "a process did not open";
    if (error.empty())
        if (int rc = wait_code(spawn([&] { return checker(path, adds); })); rc != 0)
            error = std::string("check: ") + exit_text(rc);
    // An error return skips the removal below, so the directory stays whatever keep says.
    if (!error.empty()) {
        r["error"] = error;
        return r;
    }
    r["seconds"] = secs;
    r["adds_per_second"] = adds / secs;
    r["file_bytes"] = dir_bytes(d.string());
    if (!keep) std::filesystem::remove_all(d);
    return r;
}

}  // namespace bench
