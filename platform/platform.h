// The operating-system services the library relies on, as one narrow set of
// operations. Every other layer reaches the system only through these, so
// that the test seam (seam.h) can steer versions, clocks, free space and
// failures without touching real devices.
//
// File handles are small non-negative ints (they must fit the handle's
// 16-bit fd field); -1 means none or failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nol::os {

enum class Access { ReadOnly, ReadWrite };

// Sharing mode of an open. Exclusive fails while any other opener has the
// file; Shared (deny-none) fails only while an exclusive opener has it.
enum class Share { Exclusive, Shared };

enum class Whence { Start, Current, End };

// ---- files ---------------------------------------------------------------

// Creates or truncates `name`, open read-write, exclusive sharing. A file
// that another opener has open is left untouched and -1 returned.
int create_file(const char* name);
// As create_file, but fails (-1) when the name exists already.
int create_file(const char* name, bool must_be_new);
// Opens `name` with the given access and sharing; -1 on failure.
int open_file(const char* name, Access access, Share share);
// 0, or -1 on failure. Releases every byte lock the handle holds, once no
// duplicate of it (dup_handle) remains open.
int close_file(int fd);
// Fails for a read-only file (no write permission), as the attribute says.
int remove_file(const char* name);
// Fails when `to` exists rather than replacing it.
int rename_file(const char* from, const char* to);
bool file_exists(const char* name);
// Renames `from` over `to` in one step: `to` names the old file or the new
// one at every moment, never none. 0, or -1.
int replace_file(const char* from, const char* to);
// The directory holding `name` has its entries (a rename, a create) on
// the disk. 0, or -1.
int sync_directory_of(const char* name);

// Moves the file position; returns the position reached, -1 on failure.
// A handle and its duplicates share one position; reads and writes happen
// at it and move it on.
int64_t seek(int fd, int64_t pos, Whence whence);
// Bytes moved (fewer than asked is the caller's failure), -1 on error.
int32_t read(int fd, void* buf, uint32_t count);
int32_t write(int fd, const void* buf, uint32_t count);
// Lets reads anywhere in the file come from a mapping of it where the
// file system keeps a mapping coherent with other programs' writes (a
// local disk), as they do from block 0 of every file. Reads return what
// the system call would.
void map_reads(int fd);
// seek(fd, pos, Whence::Start) and then read(fd, buf, count), as the seam
// sees them too, in one pass through the registry: the bytes moved, -1 when
// the read failed, kMissedSeek when the seek did not reach `pos`.
constexpr int32_t kMissedSeek = -2;
int32_t read_at(int fd, int64_t pos, void* buf, uint32_t count);

// Writes `count` parts that follow one another in the file from `pos` on,
// as that many seeks and writes would, in one system call where it can:
// the seam sees one write a part, and while it could fail one or records
// them, each part is a write of its own. Bytes moved (fewer than all is
// the caller's failure), -1 on error; the position ends after them.
struct Part {
    const void* bytes;
    uint32_t count;
};
int32_t write_parts(int fd, int64_t pos, const Part* parts, int count);

// Cuts or extends the file to `size` bytes; the position stays. 0, or -1.
int truncate(int fd, int64_t size);

// Every buffered write of every file opened here reaches the disk. Files
// not written since their last sync are skipped. 0, or -1 when a sync
// failed.
//
// After a failed sync the system may have dropped the pages it could not
// write and report the next sync as a success, so nothing written to that
// file since its last good sync can be vouched for any more: the file
// refuses every later write and sync (-1) until it is closed. Reopening
// shows what the disk really holds.
int flush_all();
// The file's data and length reach the disk. 0, or -1 (and the file
// refuses writes from then on, as after a failed flush_all).
int commit(int fd);
// As commit, but a change of the file's times alone is not waited for
// (its length is). 0, or -1, as commit.
int sync_data(int fd);
// Whether a sync of this file failed since it was opened.
bool sync_failed(int fd);
// A second handle on the same open file; -1 on failure. It is the same
// lock holder as `fd`, and closing it leaves the locks held.
int dup_handle(int fd);

// True when the file lies on a network file system.
bool is_remote(int fd);

// ---- byte locks ----------------------------------------------------------

// Locks one byte at `pos` (0 <= pos < 2^62); never waits. Fails (-1) while
// another opener holds the byte and when this handle already holds it.
// 0 on success.
int lock_byte(int fd, int64_t pos);
// 0, or -1 when the handle does not hold the byte.
int unlock_byte(int fd, int64_t pos);
// True when this handle (or a duplicate of it) holds the byte at `pos`.
bool holds_byte(int fd, int64_t pos);
// lock_byte and unlock_byte that also leave the file position at `pos`,
// where a seek to the byte before them would: the lock names its byte, so
// the seek itself is not needed.
int lock_byte_at(int fd, int64_t pos);
int unlock_byte_at(int fd, int64_t pos);

// ---- attributes and space ------------------------------------------------

// Attribute bits as in noldb3.h (KA_*); -1 when the file cannot be read.
int get_attributes(const char* name);
int set_attributes(const char* name, int attributes);

// Available clusters (file-system blocks) of the file system that holds
// `path` (a file or directory name); -1 when it cannot be told.
int64_t free_clusters(const char* path);

// ---- system --------------------------------------------------------------

struct Version {
    int major;
    int minor;
};
// The reported system version: 3.10 is the first with byte locking and
// sharing, 3.30 the first with commit.
Version version();

// Milliseconds of a monotonic clock, truncated to 32 bits (it wraps).
uint32_t tick_count();

// Converts a file name in place to the system's file-name character set.
void to_system_charset(char* name);

// ---- memory --------------------------------------------------------------

// A block that stays at one address until freed; nullptr on failure.
// Not zero-filled; aligned to 64 bytes.
void* global_alloc(size_t size);
void global_free(void* block);

// Memory for many blocks at once (a large cache), in one mapping asked to
// sit on large pages: a block's lines then cost no translation miss of
// their own. Blocks are taken one by one, each an allocation the seam may
// refuse as it refuses global_alloc, and given back all at once.
struct Pool {
    unsigned char* base = nullptr;
    size_t bytes = 0;
    size_t used = 0;
};
// False when the mapping could not be had.
bool pool_open(Pool* pool, size_t bytes);
// The next block, 64-byte aligned; nullptr when refused or the pool is full.
void* pool_alloc(Pool* pool, size_t size);
void pool_close(Pool* pool);

// ---- network services ----------------------------------------------------

// The network's transaction tracking, connection selection and extended
// file attributes. This system has none of them: tts_available() says so,
// the other requests do nothing, and the attribute requests report failure.
// Tests switch in a double through the seam (seam::set_netware) that
// answers "available" and records every request.
bool tts_available();
void tts_begin();
// Commits the writes made since tts_begin.
void tts_end();
void tts_abort();
// Record-lock counts at which the services would start a transaction by
// themselves (255: never).
void tts_set_thresholds(uint8_t logical, uint8_t physical);
// Connections are numbered 1..8; 0 when there is none.
int default_connection();
void set_preferred_connection(int connection);
// Extended attribute bits of the file (NET_* in noldb3.h); -1 when they
// cannot be read.
int get_extended_attributes(const char* name);
// The service's completion code: 0 done, otherwise refused (0xFF when the
// services are absent).
int set_extended_attributes(const char* name, int attributes);

// ---- pauses ----------------------------------------------------------------

// Lets about `ms` milliseconds pass without using the processor. On the
// controlled clock of the seam it moves that clock on instead of sleeping.
void pause(uint32_t ms);

}  // namespace nol::os
