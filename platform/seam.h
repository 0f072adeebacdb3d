// Test seam of the platform layer. Tests steer what the system reports and
// make chosen operations fail; production code never calls these. All
// settings are process-wide; reset() restores the real system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace nol::os::seam {

// Sync is one file's sync within flush_all, or a commit; Pause is one pause() (counted
// only: a pause cannot fail).
enum class Op { Seek, Read, Write, Alloc, Lock, Sync, Pause };

// Fail: the operation reports failure. Short: a read or write moves fewer
// bytes than asked, a seek reaches another position (Alloc, Lock and Sync
// treat Short as Fail). Crash: the process is killed (SIGKILL) instead of
// the operation, as a crash at that point would end it.
enum class Fault { Fail, Short, Crash };

void reset();

// Reported system version; clear_version() returns to the real report.
void set_version(Version v);
void clear_version();

// Free clusters reported for every path; clear_free_clusters() returns to
// the real value.
void set_free_clusters(int64_t clusters);
void clear_free_clusters();

// Presence of the network services: true switches in a double that
// answers "available", names connection 1 the default, keeps extended
// attributes per file name (0 until set) and records every request in
// order; false (the default) is this system's real answer, none present.
void set_netware(bool present);

enum class NetOp {
    TtsAvailable,
    TtsBegin,
    TtsEnd,
    TtsAbort,
    TtsThresholds,        // value: logical | physical << 8
    DefaultConnection,
    PreferredConnection,  // value: the connection
    GetAttributes,        // name: the file
    SetAttributes,        // name: the file, value: the attributes
};
struct NetRequest {
    NetRequest(NetOp o, int v = 0, std::string n = {}) : op(o), value(v), name(std::move(n)) {}
    NetOp op;
    int value;
    std::string name;
    bool operator==(const NetRequest&) const = default;
};
// What the double was asked since the last reset() or clear_net_requests().
std::vector<NetRequest> net_requests();
void clear_net_requests();

// Whether open files count as lying on a network drive; clear_remote()
// asks the file system again.
void set_remote(bool remote);
void clear_remote();

// A controlled tick count: starts at `start`, and each read returns the
// current value and then adds `step` (so a wait loop runs its deadline out
// without sleeping). use_real_clock() returns to the monotonic clock.
void set_clock(uint32_t start, uint32_t step = 0);
void advance_clock(uint32_t ms);
void use_real_clock();

// Called by every pause() while the controlled clock is on, after the clock
// has moved on, with the pause's length: lets a test act while the code
// under test waits. reset() removes it.
void on_pause(std::function<void(uint32_t ms)> hook);

// The n-th next call of `op` (n = 1: the very next one) and the count - 1
// calls after it fail as `fault`. Several faults may be armed for different
// ops at once; arming the same op again replaces its earlier fault.
void fail_nth(Op op, int n, Fault fault = Fault::Fail, int count = 1);

// File system full: a write that would grow a file past `bytes` stores
// only the part below that size. -1 lifts the limit.
void set_disk_limit(int64_t bytes);

// The n-th next call of `op` and every one after it fail as `fault`, as a
// disk that has gone bad does; fail_nth or reset() ends it.
void fail_from(Op op, int n, Fault fault = Fault::Fail);

// Number of calls of `op` since the last reset().
int64_t calls(Op op);

// A log of what reached the disk, for power-loss tests: while recording,
// every write that stored bytes (the file's inode, offset, bytes) and every
// sync that succeeded (each file of flush_all, or a commit) is appended in
// order, and mark() adds an event of the test's own. A crash leaves a file
// as of its last sync plus any subset of its writes since. reset() neither
// stops the recording nor clears the log.
enum class IoKind { Write, Sync, Mark };
struct IoEvent {
    IoKind kind;
    uint64_t file = 0;   // inode; 0 for a mark
    int64_t offset = 0;  // a write's offset; a mark's tag
    std::vector<uint8_t> bytes;
};
void record_io(bool on);
void mark_io(int64_t tag);
// While recording, every event is also handed to `sink` as it is logged,
// so that a process about to be killed gets its log out as it goes.
// nullptr removes it; reset() keeps it, as it keeps the recording.
void on_io_event(std::function<void(const IoEvent&)> sink);
// The events since the last take_io_log(), which clears the log.
std::vector<IoEvent> take_io_log();
// The inode of a file by name, as the log names it; 0 when it has none.
uint64_t file_id(const char* name);

}  // namespace nol::os::seam
