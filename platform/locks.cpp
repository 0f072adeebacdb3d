// Byte locks: open-file-description locks, which belong to the open file
// rather than the process. So two opens in one program are two holders,
// closing a duplicate keeps them, and the kernel drops them when the last
// handle closes or the program dies.
#include <cerrno>
#include <fcntl.h>

#include <algorithm>
#include <new>

#include "platform/internal.h"
#include "platform/platform.h"

namespace nol::os {
namespace detail {

bool OpenFile::holds(int64_t pos) const { return std::binary_search(held.begin(), held.end(), pos); }

int ofd_lock(int fd, short type, int64_t pos) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = pos;
    fl.l_len = 1;
    fl.l_pid = 0;  // must be 0 for open-file-description locks
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

}  // namespace detail

namespace {

bool valid_position(int64_t pos) { return pos >= 0 && pos < detail::kSentinel; }

}  // namespace

namespace {

int lock_one(int fd, int64_t pos, bool place) {
    seam::Fault fault;
    const bool faulty = detail::seam_call(seam::Op::Lock, &fault);
    if (!valid_position(pos)) return -1;
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    detail::OpenFile* file = detail::find_open_file(fd);
    if (!file) return -1;
    if (place) file->pos = pos;
    if (faulty) return -1;  // Short fails too
    // The kernel would grant an owner its own byte again; the protocol
    // needs the second attempt to fail.
    auto at = std::lower_bound(file->held.begin(), file->held.end(), pos);
    if (at != file->held.end() && *at == pos) return -1;
    if (detail::ofd_lock(fd, file->read_locks ? F_RDLCK : F_WRLCK, pos) != 0) return -1;
    try {
        file->held.insert(at, pos);
    } catch (const std::bad_alloc&) {
        detail::ofd_lock(fd, F_UNLCK, pos);
        return -1;
    }
    return 0;
}

int unlock_one(int fd, int64_t pos, bool place) {
    if (!valid_position(pos)) return -1;
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    detail::OpenFile* file = detail::find_open_file(fd);
    if (!file) return -1;
    if (place) file->pos = pos;
    auto at = std::lower_bound(file->held.begin(), file->held.end(), pos);
    if (at == file->held.end() || *at != pos) return -1;
    if (detail::ofd_lock(fd, F_UNLCK, pos) != 0) return -1;
    file->held.erase(at);
    return 0;
}

}  // namespace

int lock_byte(int fd, int64_t pos) { return lock_one(fd, pos, false); }
int unlock_byte(int fd, int64_t pos) { return unlock_one(fd, pos, false); }
int lock_byte_at(int fd, int64_t pos) { return lock_one(fd, pos, true); }
int unlock_byte_at(int fd, int64_t pos) { return unlock_one(fd, pos, true); }

bool holds_byte(int fd, int64_t pos) {
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    detail::OpenFile* file = detail::find_open_file(fd);
    return file && file->holds(pos);
}

}  // namespace nol::os
