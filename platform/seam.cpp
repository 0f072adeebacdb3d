// Test seam state. Atomics, apart from the network double and the pause
// hook: tests touch it from threads and forked children, and the real
// operations read it on every call.
#include "platform/seam.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include "platform/internal.h"

namespace nol::os {
namespace {

constexpr int kOps = 7;

struct SeamState {
    std::array<std::atomic<int64_t>, kOps> calls{};
    std::array<std::atomic<int>, kOps> remaining{};  // 0 = no fault armed
    std::array<std::atomic<int>, kOps> fault{};
    std::array<std::atomic<int>, kOps> run{};    // calls an armed fault fails in all
    std::array<std::atomic<int>, kOps> burst{};  // calls of a firing fault still to fail
    std::atomic<bool> version_set{false};
    std::atomic<uint64_t> version{0};  // major in the high half, minor in the low
    std::atomic<bool> clusters_set{false};
    std::atomic<int64_t> clusters{0};
    std::atomic<bool> netware{false};
    std::atomic<int> remote{-1};  // -1 = ask the file system
    std::atomic<bool> clock_set{false};
    std::atomic<uint32_t> clock_now{0};
    std::atomic<uint32_t> clock_step{0};
    std::atomic<int64_t> disk_limit{-1};
    // Set when a fault is armed, cleared by reset(): until then a call
    // only counts.
    std::atomic<bool> armed{false};
};

SeamState& state() {
    static SeamState s;
    return s;
}

struct NetDouble {
    std::mutex mutex;
    std::vector<seam::NetRequest> requests;
    std::map<std::string, int> attributes;
};

NetDouble& net_double() {
    static NetDouble d;
    return d;
}

std::function<void(uint32_t)>& pause_hook() {
    static std::function<void(uint32_t)> hook;
    return hook;
}

struct IoRecorder {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<seam::IoEvent> log;
    std::function<void(const seam::IoEvent&)> sink;
};

IoRecorder& recorder() {
    static IoRecorder r;
    return r;
}

uint64_t inode_of(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

void record(seam::IoEvent event) {
    IoRecorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.sink) r.sink(event);
    r.log.push_back(std::move(event));
}

int index_of(seam::Op op) {
    int i = static_cast<int>(op);
    return i >= 0 && i < kOps ? i : -1;
}

}  // namespace

namespace seam {

void reset() {
    SeamState& s = state();
    for (int i = 0; i < kOps; ++i) {
        s.remaining[i] = 0;
        s.burst[i] = 0;
        s.calls[i] = 0;
    }
    s.version_set = false;
    s.clusters_set = false;
    s.netware = false;
    s.remote = -1;
    s.clock_set = false;
    s.disk_limit = -1;
    s.armed = false;
    pause_hook() = nullptr;
    clear_net_requests();
    std::lock_guard<std::mutex> guard(net_double().mutex);
    net_double().attributes.clear();
}

void set_version(Version v) {
    state().version = (uint64_t{static_cast<uint32_t>(v.major)} << 32) |
                      static_cast<uint32_t>(v.minor);
    state().version_set = true;
}
void clear_version() { state().version_set = false; }

void set_free_clusters(int64_t clusters) {
    state().clusters = clusters;
    state().clusters_set = true;
}
void clear_free_clusters() { state().clusters_set = false; }

void set_netware(bool present) { state().netware = present; }

void set_remote(bool remote) { state().remote = remote ? 1 : 0; }
void clear_remote() { state().remote = -1; }

void set_clock(uint32_t start, uint32_t step) {
    state().clock_now = start;
    state().clock_step = step;
    state().clock_set = true;
}
void advance_clock(uint32_t ms) { state().clock_now += ms; }
void use_real_clock() { state().clock_set = false; }

void on_pause(std::function<void(uint32_t)> hook) { pause_hook() = std::move(hook); }

void fail_nth(Op op, int n, Fault fault, int count) {
    int i = index_of(op);
    if (i < 0) return;
    state().remaining[i] = 0;  // the old fault must not fire with the new kind
    state().burst[i] = 0;
    state().fault[i] = static_cast<int>(fault);
    state().run[i] = count > 0 ? count : 1;
    state().armed = true;
    state().remaining[i] = n > 0 ? n : 0;
}

// A run this long outlasts any test: the fault stays once it fired.
void fail_from(Op op, int n, Fault fault) { fail_nth(op, n, fault, std::numeric_limits<int>::max()); }

std::vector<NetRequest> net_requests() {
    std::lock_guard<std::mutex> guard(net_double().mutex);
    return net_double().requests;
}

void clear_net_requests() {
    std::lock_guard<std::mutex> guard(net_double().mutex);
    net_double().requests.clear();
}

void set_disk_limit(int64_t bytes) { state().disk_limit = bytes < 0 ? -1 : bytes; }

int64_t calls(Op op) {
    int i = index_of(op);
    return i < 0 ? 0 : state().calls[i].load();
}

void record_io(bool on) { recorder().on = on; }

void mark_io(int64_t tag) {
    if (recorder().on) record({IoKind::Mark, 0, tag, {}});
}

void on_io_event(std::function<void(const IoEvent&)> sink) {
    IoRecorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.sink = std::move(sink);
}

std::vector<IoEvent> take_io_log() {
    IoRecorder& r = recorder();
    std::lock_guard<std::mutex> guard(r.mutex);
    return std::exchange(r.log, {});
}

uint64_t file_id(const char* name) {
    struct stat st;
    return name != nullptr && ::stat(name, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

}  // namespace seam

namespace detail {

void seam_record_write(int fd, int64_t at, const void* buf, uint32_t count) {
    if (!recorder().on || count == 0) return;
    const auto* p = static_cast<const uint8_t*>(buf);
    record({seam::IoKind::Write, inode_of(fd), at, std::vector<uint8_t>(p, p + count)});
}

void seam_record_sync(int fd) {
    if (recorder().on) record({seam::IoKind::Sync, inode_of(fd), 0, {}});
}

bool seam_call(seam::Op op, seam::Fault* fault) {
    int i = index_of(op);
    if (i < 0) return false;
    SeamState& s = state();
    s.calls[i].fetch_add(1, std::memory_order_relaxed);
    if (!s.armed.load(std::memory_order_relaxed)) return false;
    int b = s.burst[i].load();
    while (b > 0 && !s.burst[i].compare_exchange_weak(b, b - 1)) {
    }
    if (b <= 0) {
        int r = s.remaining[i].load();
        while (r > 0 && !s.remaining[i].compare_exchange_weak(r, r - 1)) {
        }
        if (r != 1) return false;
        s.burst[i] = s.run[i] - 1;
    }
    *fault = static_cast<seam::Fault>(s.fault[i].load());
    if (*fault == seam::Fault::Crash) ::kill(::getpid(), SIGKILL);
    return true;
}

bool seam_version(Version* v) {
    if (!state().version_set) return false;
    uint64_t packed = state().version;
    v->major = static_cast<int32_t>(static_cast<uint32_t>(packed >> 32));
    v->minor = static_cast<int32_t>(static_cast<uint32_t>(packed));
    return true;
}

bool seam_free_clusters(int64_t* clusters) {
    if (!state().clusters_set) return false;
    *clusters = state().clusters;
    return true;
}

bool seam_net_request(const seam::NetRequest& request, int* answer) {
    if (!state().netware) return false;
    NetDouble& d = net_double();
    std::lock_guard<std::mutex> guard(d.mutex);
    d.requests.push_back(request);
    switch (request.op) {
        case seam::NetOp::TtsAvailable: *answer = 1; break;
        case seam::NetOp::DefaultConnection: *answer = 1; break;
        case seam::NetOp::GetAttributes: {
            auto it = d.attributes.find(request.name);
            *answer = it == d.attributes.end() ? 0 : it->second;
            break;
        }
        case seam::NetOp::SetAttributes:
            d.attributes[request.name] = request.value;
            *answer = 0;
            break;
        default: *answer = 0; break;
    }
    return true;
}

bool seam_pause(uint32_t ms) {
    SeamState& s = state();
    seam::Fault unused;
    seam_call(seam::Op::Pause, &unused);
    if (!s.clock_set) return false;
    s.clock_now += ms;
    // A copy: the hook may replace itself.
    if (std::function<void(uint32_t)> hook = pause_hook()) hook(ms);
    return true;
}

int seam_remote() { return state().remote; }

bool seam_clock(uint32_t* now) {
    SeamState& s = state();
    if (!s.clock_set) return false;
    *now = s.clock_now.fetch_add(s.clock_step.load());
    return true;
}

int64_t seam_disk_limit() { return state().disk_limit; }

bool seam_watches_writes() {
    SeamState& s = state();
    for (seam::Op op : {seam::Op::Write, seam::Op::Seek}) {
        const int i = index_of(op);
        if (s.remaining[i] > 0 || s.burst[i] > 0) return true;
    }
    return s.disk_limit >= 0 || recorder().on;
}

bool seam_watches_reads() {
    SeamState& s = state();
    if (!s.armed.load(std::memory_order_relaxed)) return false;
    const int i = index_of(seam::Op::Read);
    return s.remaining[i] > 0 || s.burst[i] > 0;
}
void seam_count(seam::Op op, int n) {
    if (int i = index_of(op); i >= 0) state().calls[i] += n;
}

}  // namespace detail
}  // namespace nol::os
