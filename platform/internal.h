// Pieces shared by the platform sources: the registry of files opened
// through this layer, the byte-lock primitive, and the hooks through which
// the test seam steers the real operations.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/platform.h"
#include "platform/seam.h"
#include "platform/wordlock.h"

namespace nol::os::detail {

// Handles must fit the 16-bit fd field of the caller's handle.
constexpr int kMaxHandle = 32767;

// Sharing modes are a lock on this byte, far beyond any node, so they never
// meet the lock bytes of the multi-user protocol.
constexpr int64_t kSentinel = int64_t{1} << 62;

// One open file description. A handle and its duplicates share it, as they
// share the kernel's locks, which stay until the last of them is closed.
struct OpenFile {
    bool holds(int64_t pos) const;
    bool writable = false;    // the caller asked for read-write access
    bool read_locks = false;  // the descriptor is O_RDONLY: write locks are impossible
    // Bytes taken through lock_byte, sorted. A vector keeps its room when a
    // byte is released, so the lock of every call allocates nothing.
    std::vector<int64_t> held;
    // The file position. Reads and writes are positioned at it, so a seek
    // costs no system call; the kernel's own offset is not used.
    int64_t pos = 0;
    // The farthest position a real lseek has reached: the file system takes
    // every position up to it, so seeks there need not ask again.
    int64_t reachable = 0;
    // Written since its last sync; flush_all leaves clean files alone.
    bool dirty = false;
    // A sync failed: writes and syncs are refused until the file is closed.
    bool sync_failed = false;
    uint64_t flush_seen = 0;  // the flush_all pass that last took it
    // A read-only shared mapping of the file, for reads without a system
    // call (local disks only); null when not set up. It covers block 0's
    // first pages, or with map_all the whole file as long as it was when
    // mapped (head_len bytes). head_tried: set-up was attempted since the
    // file last grew past the mapping here; head_failed: never again for
    // this open.
    const uint8_t* head = nullptr;
    size_t head_len = 0;
    bool head_tried = false;
    bool head_failed = false;
    bool map_all = false;
    // Whether the file lies on a network file system: -1 not asked yet.
    int8_t remote = -1;
    OpenFile() = default;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
};

// Reads of a file without map_all come from the mapping only inside the
// file's first block.
constexpr int64_t kHeadLen = 1024;

// With the registry lock held: copies `count` bytes at `at` from the
// file's mapping into buf; false when they must be read with a system call
// (outside what the mapping serves, no mapping, a network file, or the
// file no longer holds the mapped pages).
bool head_read(OpenFile* f, int fd, int64_t at, void* buf, uint32_t count);
// This program wrote the file up to `end`: a file too short to map may
// now be long enough.
void head_wrote(OpenFile* f, int64_t end);
// A read with the system call reached `end`: a file mapped whole has grown
// past its mapping, which is mapped again at the next read.
void head_read_to(OpenFile* f, int64_t end);
// This program cut the file to `size`.
void head_cut(OpenFile* f, int64_t size);
void head_unmap(OpenFile* f);

// What the file system of fd is, whatever the seam makes of it: 1 for a
// network file system, 0 for a local one, -1 when it cannot be told.
int remote_file_system(int fd);

// Guards the registry and every OpenFile in it.
extern constinit WordLock g_registry_mutex;
inline WordLock& registry_mutex() { return g_registry_mutex; }
// The files opened here, indexed by descriptor, which stays at most
// kMaxHandle: every call finds its file without hashing. Empty entries are
// numbers not opened here. Constant-initialised, so in place before any
// other static object uses it.
extern constinit std::vector<std::shared_ptr<OpenFile>> g_registry;
// The open file of `fd`, or nullptr when `fd` was not opened here. The
// caller holds registry_mutex().
inline OpenFile* find_open_file(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < g_registry.size() ? g_registry[fd].get() : nullptr;
}

// One non-waiting open-file-description lock of the byte at `pos`:
// F_RDLCK, F_WRLCK or F_UNLCK. 0, or -1.
int ofd_lock(int fd, short type, int64_t pos);

// ---- seam hooks ------------------------------------------------------------

// Counts a call of `op`; true when this call is the one armed to fail, with
// the fault kind in `*fault`.
bool seam_call(seam::Op op, seam::Fault* fault);
bool seam_version(Version* v);
bool seam_free_clusters(int64_t* clusters);
// True when the network double is in, with its answer in `*answer`.
bool seam_net_request(const seam::NetRequest& request, int* answer);
// True when the controlled clock took the pause (moved on, hook called).
bool seam_pause(uint32_t ms);
// Appends a write that stored `count` bytes at `at`, or a sync that
// succeeded, to the seam's log while it records.
void seam_record_write(int fd, int64_t at, const void* buf, uint32_t count);
void seam_record_sync(int fd);
// 1 or 0 when the seam decides whether files are remote, -1 otherwise.
int seam_remote();
// True when the controlled clock is on, with its reading in `*now`.
bool seam_clock(uint32_t* now);
// The file-size limit, or -1 for none.
int64_t seam_disk_limit();
// Whether the seam may fail or short a write or a seek, limits the disk or
// records writes: each write must then be a call of its own.
bool seam_watches_writes();
// Whether a read fault is armed: reads then take the system call, which
// the fault acts on.
bool seam_watches_reads();
// Counts `n` calls of `op` that no fault can hit (seam_watches_writes()).
void seam_count(seam::Op op, int n);

}  // namespace nol::os::detail
