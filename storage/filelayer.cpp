// Open, create, close, delete, seek, read, write and flush of index files.
#include "storage/filelayer.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "storage/journaled.h"
#include "storage/layout.h"
#include "storage/library.h"

namespace nol {
namespace {

constexpr size_t kNameBuffer = 256;

// Copies a caller's name into a local buffer in the system's character
// set. False when there is no name or it does not fit (255 characters at
// most, as the handle's fname holds).
bool system_name(const char* name, char (&out)[kNameBuffer]) {
    if (name == nullptr) return false;
    size_t len = strnlen(name, kNameBuffer);
    if (len == 0 || len >= kNameBuffer) return false;
    std::memcpy(out, name, len + 1);
    os::to_system_charset(out);
    return true;
}

os::Access access_of(int16_t access) {
    return access == kReadWrite ? os::Access::ReadWrite : os::Access::ReadOnly;
}

}  // namespace

int16_t open_as(IDXFILE* handle, const char* name, int16_t access, os::Share share) {
    char local[kNameBuffer];
    int fd = system_name(name, local) ? os::open_file(local, access_of(access), share) : -1;
    // A shared file's nodes are read again whenever another program changed it.
    if (fd >= 0 && share == os::Share::Shared) os::map_reads(fd);
    handle->fd = static_cast<int16_t>(fd);
    return handle->fd;
}

int16_t flush_system(IDXFILE* handle) {
    // A journaled file is synced by its commits and checkpoints.
    if (handle != nullptr && jnl::on(handle))
        return os::sync_failed(handle->fd) ? int16_t{KR_WRITEFAIL} : int16_t{0};
    // A sync of this handle's file that failed, now or before, is this
    // handle's failure; another file's is that file's.
    int rc = os::flush_all();
    if (handle != nullptr && handle->fd >= 0) rc = os::sync_failed(handle->fd) ? -1 : 0;
    return rc == 0 ? 0 : KR_WRITEFAIL;
}

int16_t close_handle(IDXFILE* handle) {
    int rc = os::close_file(handle->fd);
    // The descriptor is gone either way; a stale number could name a file
    // opened later.
    handle->fd = -1;
    return rc == 0 ? 0 : -1;
}

int16_t file_seek(IDXFILE* handle, int32_t number, int16_t size, int32_t base) {
    int64_t pos = static_cast<int64_t>(base) +
                  (size == 0 ? static_cast<int64_t>(number)
                             : static_cast<int64_t>(number) * size);
    if (pos < 0) return KR_SEEKFAIL;
    return os::seek(handle->fd, pos, os::Whence::Start) == pos ? 0 : KR_SEEKFAIL;
}

int16_t file_read(IDXFILE* handle, void* buffer, uint32_t count) {
    return os::read(handle->fd, buffer, count) == static_cast<int32_t>(count) ? 0
                                                                             : KR_SHORTREAD;
}

int16_t file_write(IDXFILE* handle, const void* buffer, uint32_t count) {
    int32_t n = os::write(handle->fd, buffer, count);
    if (n < 0) return KR_WRITEFAIL;
    return n == static_cast<int32_t>(count) ? 0 : KR_DISKFULL;
}

int16_t read_at(IDXFILE* handle, int64_t pos, void* buffer, uint32_t count) {
    if (int16_t rc = 0; jnl::overlay(handle, pos, buffer, count, &rc)) return rc;
    const int32_t n = os::read_at(handle->fd, pos, buffer, count);
    if (n == os::kMissedSeek) return KR_SEEKFAIL;
    return n == static_cast<int32_t>(count) ? 0 : KR_SHORTREAD;
}

int16_t write_at(IDXFILE* handle, int64_t pos, const void* buffer, uint32_t count,
                 int16_t seek_failure) {
    if (jnl::gather(handle, pos, buffer, count)) return 0;
    if (os::seek(handle->fd, pos, os::Whence::Start) != pos) return seek_failure;
    return file_write(handle, buffer, count);
}

int64_t file_size(IDXFILE* handle) {
    const int64_t size = os::seek(handle->fd, 0, os::Whence::End);
    return size < 0 ? size : std::max(size, jnl::gathered_end(handle));
}

int16_t unlink_file(const char* name) {
    char local[kNameBuffer];
    if (!system_name(name, local)) return -1;
    return os::remove_file(local) == 0 ? 0 : -1;
}

}  // namespace nol

extern "C" {

int16_t MEXLCREATE(IDXFILE* handle, const char* name) {
    NOL_API_GUARD;
    char local[nol::kNameBuffer];
    int fd = nol::system_name(name, local) ? nol::os::create_file(local) : -1;
    handle->fd = static_cast<int16_t>(fd);
    return handle->fd;
}

int16_t MEXLOPEN(IDXFILE* handle, const char* name, int16_t access) {
    NOL_API_GUARD;
    return nol::open_as(handle, name, access, nol::os::Share::Exclusive);
}

int16_t MSHROPEN(IDXFILE* handle, const char* name, int16_t access) {
    NOL_API_GUARD;
    return nol::open_as(handle, name, access, nol::os::Share::Shared);
}

int16_t MEXLCLOSE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::close_handle(handle);
}

int16_t MSHRCLOSE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::close_handle(handle);
}

int16_t KRUNLINK(const char* name) {
    NOL_API_GUARD;
    return nol::unlink_file(name);
}

int16_t FILESEEK(IDXFILE* handle, int32_t number, int16_t size, int32_t base) {
    NOL_API_GUARD;
    return nol::file_seek(handle, number, size, base);
}

int16_t KRREAD(IDXFILE* handle, void* buffer, uint16_t count) {
    NOL_API_GUARD;
    return nol::file_read(handle, buffer, count);
}

int16_t KRWRITE(IDXFILE* handle, const void* buffer, uint16_t count) {
    NOL_API_GUARD;
    return nol::file_write(handle, buffer, count);
}

int16_t OSBFLUSH(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::flush_system(handle);
}

}  // extern "C"
