// Files: open with sharing modes, read, write, seek, commit, and the
// registry of every file opened here.
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace nol::os {
namespace detail {
namespace {

// Set once any file's sync has failed: until then the check of every write
// bracket needs no registry lock.
std::atomic<bool> g_any_sync_failed{false};

std::vector<std::shared_ptr<OpenFile>>& registry() { return g_registry; }

}  // namespace

constinit std::vector<std::shared_ptr<OpenFile>> g_registry;
constinit WordLock g_registry_mutex;

}  // namespace detail

namespace {

using detail::OpenFile;

bool enroll(int fd, std::shared_ptr<OpenFile> file) {
    if (fd < 0 || fd > detail::kMaxHandle) return false;
    try {
        std::lock_guard<WordLock> guard(detail::registry_mutex());
        auto& files = detail::registry();
        if (static_cast<size_t>(fd) >= files.size()) files.resize(static_cast<size_t>(fd) + 1);
        files[fd] = std::move(file);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The position of a registered handle, and its access; false when `fd` is
// not ours.
bool position_of(int fd, int64_t* pos, bool* writable) {
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    OpenFile* f = detail::find_open_file(fd);
    if (!f) return false;
    *pos = f->pos;
    if (writable) *writable = f->writable && !f->sync_failed;
    return true;
}

// Sets the position after a read or write; a write marks the file unsynced,
// and the file reaches at least as far as it wrote.
void moved(int fd, int64_t pos, bool wrote) {
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    OpenFile* f = detail::find_open_file(fd);
    if (!f) return;
    f->pos = pos;
    if (!wrote) {
        detail::head_read_to(f, pos);
        return;
    }
    f->dirty = true;
    f->reachable = std::max(f->reachable, pos);
    detail::head_wrote(f, pos);
}

// Whether lseek would reach `pos`. Only a position beyond the farthest
// reached so far costs a system call; below it the answer is known, since
// a file system refuses only positions beyond its largest file. The caller
// holds the registry lock.
bool can_reach(int fd, OpenFile* f, int64_t pos) {
    if (pos < 0) return false;
    if (pos <= f->reachable) return true;
    if (::lseek(fd, pos, SEEK_SET) != pos) return false;
    f->reachable = pos;
    return true;
}

// flush_all passes, and whether a file was closed with unsynced writes.
// Guarded by the registry lock.
uint64_t g_flush_pass = 0;
bool g_closed_dirty = false;

void close_quietly(int fd) {
    int saved = errno;
    ::close(fd);
    errno = saved;
}

enum class Finish { Ok, Failed, Busy };

// Checks a fresh descriptor, takes its sharing lock, and registers it.
Finish finish_open(int fd, bool writable, bool read_locks, Share share, bool truncate) {
    if (fd > detail::kMaxHandle) return Finish::Failed;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Finish::Failed;
    // O_NONBLOCK only kept a stray FIFO from hanging the open.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Finish::Failed;

    // Exclusive openers write-lock the sentinel and shared ones read-lock
    // it, so an exclusive open fails while anybody has the file and a shared
    // one only while an exclusive opener has it. A descriptor that cannot
    // write-lock (see open_file) read-locks for both modes.
    bool exclusive = share == Share::Exclusive && !read_locks;
    if (detail::ofd_lock(fd, exclusive ? F_WRLCK : F_RDLCK, detail::kSentinel) != 0)
        return Finish::Busy;
    // Only now, holding the file alone, may create empty it.
    if (truncate && ::ftruncate(fd, 0) != 0) return Finish::Failed;

    std::shared_ptr<OpenFile> file;
    try {
        file = std::make_shared<OpenFile>();
    } catch (const std::bad_alloc&) {
        return Finish::Failed;
    }
    file->writable = writable;
    file->read_locks = read_locks;
    file->dirty = truncate;  // the cut length is a change to sync
    return enroll(fd, std::move(file)) ? Finish::Ok : Finish::Failed;
}

constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

int create_file(const char* name) { return create_file(name, false); }

int create_file(const char* name, bool must_be_new) {
    if (!name || !*name) return -1;
    bool created = true;
    int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | kOpenFlags, 0666);
    if (fd < 0 && errno == EEXIST && !must_be_new) {
        created = false;
        // No O_TRUNC: the file may be another program's, which the sharing
        // lock has to rule out before anything is cut.
        fd = ::open(name, O_RDWR | kOpenFlags);
    }
    if (fd < 0) return -1;
    Finish r = finish_open(fd, true, false, Share::Exclusive, true);
    if (r == Finish::Ok) return fd;
    close_quietly(fd);
    // A file this call made is not left behind; one somebody else holds is theirs.
    if (created && r == Finish::Failed) ::unlink(name);
    return -1;
}

int open_file(const char* name, Access access, Share share) {
    if (!name || !*name) return -1;
    if (access != Access::ReadOnly && access != Access::ReadWrite) return -1;
    if (share != Share::Exclusive && share != Share::Shared) return -1;
    bool writable = access == Access::ReadWrite;
    // Even a read-only opener needs a writable descriptor, because a write
    // lock can only be set through one and the lock protocol needs write
    // locks from every opener; the registry keeps write() refused.
    int fd = ::open(name, O_RDWR | kOpenFlags);
    bool read_locks = false;
    if (fd < 0 && !writable &&
        (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
        // The file cannot be opened for writing: its permissions or its file
        // system forbid changes to anyone we share the protocol with. Such a
        // reader takes read locks; they still conflict with every writer's
        // write locks, and two readers that coexist on one byte or on the
        // sentinel cannot harm each other, since neither changes the file.
        fd = ::open(name, O_RDONLY | kOpenFlags);
        read_locks = true;
    }
    if (fd < 0) return -1;
    if (finish_open(fd, writable, read_locks, share, false) == Finish::Ok) return fd;
    close_quietly(fd);
    return -1;
}

int close_file(int fd) {
    {
        std::lock_guard<WordLock> guard(detail::registry_mutex());
        OpenFile* f = detail::find_open_file(fd);
        if (!f) return -1;
        auto& entry = detail::registry()[fd];
        if (entry.use_count() == 1) {
            if (f->dirty) g_closed_dirty = true;
            // A network file system's server drops a closed file's locks
            // when the client's release reaches it, a moment after close()
            // returns; given back first, they are free for others at once.
            for (int64_t pos : f->held) detail::ofd_lock(fd, F_UNLCK, pos);
            detail::ofd_lock(fd, F_UNLCK, detail::kSentinel);
        }
        entry.reset();
    }
    // The number stays ours until close() returns, so erasing first cannot
    // remove a new registration of the same number. Linux frees the
    // descriptor even when close() is interrupted.
    if (::close(fd) != 0 && errno != EINTR) return -1;
    return 0;
}

int remove_file(const char* name) {
    if (!name || !*name) return -1;
    // A file without write permission is read-only and cannot be deleted,
    // as the read-only attribute promises.
    struct stat st;
    if (::lstat(name, &st) == 0 && !S_ISLNK(st.st_mode) &&
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        errno = EACCES;
        return -1;
    }
    return ::unlink(name) == 0 ? 0 : -1;
}

int rename_file(const char* from, const char* to) {
    if (!from || !to || !*from || !*to) return -1;
    // Renaming onto an existing name fails rather than destroying that file.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    // File systems without the no-replace form: check, then rename.
    struct stat st;
    if (::lstat(to, &st) == 0 || errno != ENOENT) return -1;
    return ::rename(from, to) == 0 ? 0 : -1;
}

int replace_file(const char* from, const char* to) {
    if (!from || !to || !*from || !*to) return -1;
    return ::rename(from, to) == 0 ? 0 : -1;
}

int sync_directory_of(const char* name) {
    if (!name || !*name) return -1;
    std::string dir(name);
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    seam::Fault fault;
    const bool failed = detail::seam_call(seam::Op::Sync, &fault) || ::fsync(fd) != 0;
    close_quietly(fd);
    return failed ? -1 : 0;
}

bool file_exists(const char* name) {
    struct stat st;
    return name && *name && ::stat(name, &st) == 0;
}

namespace {

// A seek, once the seam has had its say.
int64_t seek_counted(int fd, int64_t pos, Whence whence, bool faulty, seam::Fault fault) {
    if (faulty && fault == seam::Fault::Fail) return -1;
    if (whence != Whence::Start && whence != Whence::Current && whence != Whence::End) return -1;
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    OpenFile* f = detail::find_open_file(fd);
    if (!f) return -1;
    int64_t reached;
    if (whence == Whence::End) {
        // The length may have changed under another opener: ask the system.
        off_t end = ::lseek(fd, pos, SEEK_END);
        if (end < 0) return -1;
        reached = end;
        f->reachable = std::max<int64_t>(f->reachable, reached);
    } else {
        int64_t from = whence == Whence::Start ? 0 : f->pos;
        if (__builtin_add_overflow(from, pos, &reached) || !can_reach(fd, f, reached)) return -1;
    }
    if (faulty) {
        reached = reached > 0 ? reached - 1 : 1;
        if (!can_reach(fd, f, reached)) return -1;
    }
    f->pos = reached;
    return reached;
}

bool read_args_ok(const void* buf, uint32_t count) {
    return count <= INT32_MAX && (buf || count == 0);
}

// With the registry lock held: the read from the file's mapping, which
// serves block 0 (the update counter at every shared call) and, of a file
// mapped whole, its nodes; false when the system call must read (an armed
// read fault is the system call's). Moves the position past the bytes.
bool read_mapped(OpenFile* f, int fd, int64_t at, void* buf, uint32_t count) {
    if (count == 0 || detail::seam_watches_reads() || !detail::head_read(f, fd, at, buf, count))
        return false;
    f->pos = at + count;
    return true;
}

// Reads `count` bytes at `at` with system calls and moves the position
// past those read.
int32_t read_through(int fd, int64_t at, void* buf, uint32_t count) {
    uint32_t done = 0;
    int32_t result = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, count - done, at + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = -1;
            break;
        }
        if (n == 0) break;  // end of file
        done += static_cast<uint32_t>(n);
    }
    // Bytes read before a failure still move the position, as read() would.
    moved(fd, at + done, false);
    return result < 0 ? -1 : static_cast<int32_t>(done);
}

// A read, once the seam has had its say.
int32_t read_counted(int fd, void* buf, uint32_t count, bool faulty, seam::Fault fault) {
    if (faulty && fault == seam::Fault::Fail) return -1;
    int64_t at = 0;
    if (!read_args_ok(buf, count)) return -1;
    {
        std::lock_guard<WordLock> guard(detail::registry_mutex());
        OpenFile* f = detail::find_open_file(fd);
        if (!f) return -1;
        at = f->pos;
        if (!faulty && read_mapped(f, fd, at, buf, count)) return static_cast<int32_t>(count);
    }
    if (faulty) count /= 2;
    return read_through(fd, at, buf, count);
}

}  // namespace

int64_t seek(int fd, int64_t pos, Whence whence) {
    seam::Fault fault;
    bool faulty = detail::seam_call(seam::Op::Seek, &fault);
    return seek_counted(fd, pos, whence, faulty, fault);
}

int32_t read(int fd, void* buf, uint32_t count) {
    seam::Fault fault;
    bool faulty = detail::seam_call(seam::Op::Read, &fault);
    return read_counted(fd, buf, count, faulty, fault);
}

int32_t read_at(int fd, int64_t pos, void* buf, uint32_t count) {
    seam::Fault fault;
    if (detail::seam_call(seam::Op::Seek, &fault)) {
        // The seam steers the seek: the two steps one after the other.
        if (seek_counted(fd, pos, Whence::Start, true, fault) != pos) return kMissedSeek;
        return read(fd, buf, count);
    }
    bool faulty;
    {
        std::lock_guard<WordLock> guard(detail::registry_mutex());
        OpenFile* f = detail::find_open_file(fd);
        if (!f || !can_reach(fd, f, pos)) return kMissedSeek;
        f->pos = pos;
        // Counted only once the seek reached its place, as read() would be.
        faulty = detail::seam_call(seam::Op::Read, &fault);
        if (!faulty) {
            if (!read_args_ok(buf, count)) return -1;
            if (read_mapped(f, fd, pos, buf, count)) return static_cast<int32_t>(count);
        }
    }
    return faulty ? read_counted(fd, buf, count, true, fault) : read_through(fd, pos, buf, count);
}

namespace {

// Writes the n pieces of `iov` one after another from `at` on, through
// short writes and interruptions; *done the bytes written. A full disk is
// a short write, which the caller reports as such: 0, or -1 on an error.
int32_t write_all(int fd, iovec* iov, size_t n, int64_t at, uint32_t* done) {
    *done = 0;
    size_t first = 0;
    while (first < n) {
        const int pieces = static_cast<int>(std::min<size_t>(n - first, IOV_MAX));
        const ssize_t wrote = ::pwritev(fd, &iov[first], pieces, at + *done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return 0;
            return -1;
        }
        if (wrote == 0) return 0;
        *done += static_cast<uint32_t>(wrote);
        // Past what went: whole pieces, then the rest of one cut short.
        for (auto left = static_cast<size_t>(wrote); left > 0;) {
            if (left >= iov[first].iov_len) {
                left -= iov[first].iov_len;
                ++first;
            } else {
                iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
                iov[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return 0;
}

}  // namespace

int32_t write_parts(int fd, int64_t pos, const Part* parts, int count) {
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += parts[i].count;
    if (count < 0 || total > INT32_MAX) return -1;
    if (count <= 1 || detail::seam_watches_writes()) {
        int32_t done = 0;
        for (int i = 0; i < count; ++i) {
            if (seek(fd, pos + done, Whence::Start) != pos + done) return -1;
            const int32_t n = write(fd, parts[i].bytes, parts[i].count);
            if (n < 0) return -1;
            done += n;
            if (static_cast<uint32_t>(n) != parts[i].count) break;
        }
        return done;
    }
    detail::seam_count(seam::Op::Seek, count);
    detail::seam_count(seam::Op::Write, count);
    int64_t at = 0;
    bool writable = false;
    if (pos < 0 || !position_of(fd, &at, &writable)) return -1;
    if (!writable) {
        errno = EBADF;
        return -1;
    }
    std::vector<iovec> iov(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        iov[static_cast<size_t>(i)] = {const_cast<void*>(parts[i].bytes), parts[i].count};
    uint32_t done = 0;
    const int32_t result = write_all(fd, iov.data(), iov.size(), pos, &done);
    moved(fd, pos + done, true);
    return result < 0 ? -1 : static_cast<int32_t>(done);
}

int32_t write(int fd, const void* buf, uint32_t count) {
    seam::Fault fault;
    bool faulty = detail::seam_call(seam::Op::Write, &fault);
    if (faulty && fault == seam::Fault::Fail) return -1;
    bool writable = false;
    int64_t at = 0;
    if (count > INT32_MAX || (!buf && count > 0) || !position_of(fd, &at, &writable)) return -1;
    if (!writable) {
        errno = EBADF;
        return -1;
    }
    if (faulty) count /= 2;

    int64_t limit = detail::seam_disk_limit();
    if (limit >= 0 && count > 0) {
        // Bytes inside the present file can always be overwritten; growth
        // stops at the limit.
        struct stat st;
        if (::fstat(fd, &st) != 0) return -1;
        int64_t room = std::max<int64_t>(limit, st.st_size) - at;
        count = static_cast<uint32_t>(std::clamp<int64_t>(room, 0, count));
    }

    uint32_t done = 0;
    iovec one{const_cast<void*>(buf), count};
    const int32_t result = count > 0 ? write_all(fd, &one, 1, at, &done) : 0;
    detail::seam_record_write(fd, at, buf, done);
    // Marked after the bytes are in: a flush that cleared the mark before
    // this point leaves it set for the next one.
    moved(fd, at + done, true);
    return result < 0 ? -1 : static_cast<int32_t>(done);
}

int truncate(int fd, int64_t size) {
    int64_t at = 0;
    bool writable = false;
    if (size < 0 || !position_of(fd, &at, &writable) || !writable) return -1;
    if (::ftruncate(fd, size) != 0) return -1;
    {
        std::lock_guard<WordLock> guard(detail::registry_mutex());
        if (OpenFile* f = detail::find_open_file(fd)) detail::head_cut(f, size);
    }
    moved(fd, at, true);
    return 0;
}

int flush_all() {
    // In passes of a fixed batch, so that no list is allocated and no sync
    // runs under the registry lock. Each file is taken once per call; one
    // whose sync fails stays marked for the next call.
    constexpr int kBatch = 16;
    uint64_t pass;
    int result = 0;
    {
        std::lock_guard<WordLock> guard(detail::registry_mutex());
        pass = ++g_flush_pass;
        if (g_closed_dirty) {
            // A file closed unsynced may still be open under another handle,
            // whose sync would write it out: sync every open file.
            g_closed_dirty = false;
            for (auto& entry : detail::registry())
                if (entry) entry->dirty = true;
        }
    }
    for (;;) {
        int fds[kBatch];
        int taken = 0;
        {
            std::lock_guard<WordLock> guard(detail::registry_mutex());
            auto& files = detail::registry();
            for (size_t fd = 0; fd < files.size() && taken < kBatch; ++fd) {
                OpenFile* f = files[fd].get();
                if (!f || !f->dirty || f->sync_failed || f->flush_seen == pass) continue;
                f->dirty = false;
                f->flush_seen = pass;
                fds[taken++] = static_cast<int>(fd);
            }
        }
        for (int i = 0; i < taken; ++i) {
            seam::Fault fault;
            if (!detail::seam_call(seam::Op::Sync, &fault) && ::fdatasync(fds[i]) == 0) {
                detail::seam_record_sync(fds[i]);
                continue;
            }
            result = -1;
            std::lock_guard<WordLock> guard(detail::registry_mutex());
            if (OpenFile* f = detail::find_open_file(fds[i])) {
                f->dirty = f->sync_failed = true;
                detail::g_any_sync_failed.store(true, std::memory_order_release);
            }
        }
        if (taken < kBatch) return result;
    }
}

namespace {

int sync_one(int fd, bool data_only) {
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    OpenFile* f = detail::find_open_file(fd);
    if (!f || f->sync_failed) return -1;
    seam::Fault fault;
    if (!detail::seam_call(seam::Op::Sync, &fault) &&
        (data_only ? ::fdatasync(fd) : ::fsync(fd)) == 0) {
        detail::seam_record_sync(fd);
        return 0;
    }
    f->sync_failed = true;
    detail::g_any_sync_failed.store(true, std::memory_order_release);
    return -1;
}

}  // namespace

int commit(int fd) { return sync_one(fd, false); }

int sync_data(int fd) { return sync_one(fd, true); }

bool sync_failed(int fd) {
    if (!detail::g_any_sync_failed.load(std::memory_order_acquire)) return false;
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    OpenFile* f = detail::find_open_file(fd);
    return f != nullptr && f->sync_failed;
}

int dup_handle(int fd) {
    std::shared_ptr<OpenFile> file;
    {
        std::lock_guard<WordLock> guard(detail::registry_mutex());
        if (!detail::find_open_file(fd)) return -1;
        file = detail::registry()[fd];
    }
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return -1;
    if (copy > detail::kMaxHandle || !enroll(copy, std::move(file))) {
        close_quietly(copy);
        return -1;
    }
    return copy;
}

bool is_remote(int fd) {
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    OpenFile* f = detail::find_open_file(fd);
    if (!f) return false;
    if (int forced = detail::seam_remote(); forced >= 0) return forced == 1;
    // An open file stays on its file system: asked once (a shared commit
    // asks at every end).
    if (f->remote < 0) f->remote = static_cast<int8_t>(detail::remote_file_system(fd));
    return f->remote == 1;
}

}  // namespace nol::os
