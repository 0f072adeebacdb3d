// Raw node I/O and the growing of the file by spare node slots.
#include "storage/diskio.h"

#include "multiuser/bracket_hooks.h"
#include "storage/filelayer.h"
#include "storage/handle.h"
#include "storage/header.h"
#include "storage/journaled.h"
#include "storage/layout.h"
#include "storage/library.h"

namespace nol {
namespace {

// The slot a new node slot is filled with.
constexpr uint8_t kZeroNode[KR_NODELEN] = {};

}  // namespace

int16_t add_spare_slots(IDXFILE* handle, int64_t spare) {
    while (int64_t{handle->nodecount} - handle->nextnde < spare) {
        handle->grown = 1;
        if (handle->nodecount == INT32_MAX) return KR_DISKFULL;  // no slot number left
        const int16_t rc = jnl::on(handle) ? jnl::grow(handle, handle->nodecount, kZeroNode)
                                           : disk_write(handle, kZeroNode, handle->nodecount);
        g_diskstatus = rc;
        if (rc != 0) return rc;
        ++handle->nodecount;
    }
    return 0;
}

int16_t disk_read(IDXFILE* handle, void* buffer, int32_t node) {
    if (handle == nullptr || buffer == nullptr) return KR_BADARG;
    // Node -1 would be block 0: the header is never read as a node.
    int16_t rc = node < 0 ? KR_SEEKFAIL
                          : read_at(handle, node_offset(node), buffer, KR_NODELEN);
    g_diskstatus = rc;
    return rc;
}

int16_t disk_write(IDXFILE* handle, const void* buffer, int32_t node) {
    if (handle == nullptr || buffer == nullptr) return KR_BADARG;
    // Nor is a node ever written over the header.
    int16_t rc = node < 0 ? KR_SEEKFAIL
                          : write_at(handle, node_offset(node), buffer, KR_NODELEN,
                                          KR_SEEKFAIL);
    g_diskstatus = rc;
    return rc;
}

int16_t extend_file(IDXFILE* handle) {
    if (handle == nullptr) return KR_BADARG;
    // One split per level plus a new root must find free slots.
    int16_t rc = add_spare_slots(handle, int64_t{handle->levels} + 1);
    // A shared file is committed at the end of the write bracket.
    if (rc == 0 && handle->grown && header_written_at_once(handle) &&
        !is_shared(handle)) {
        // The journal's commit makes the grown file durable.
        if (!jnl::on(handle)) rc = commit_file(handle);
        handle->grown = 0;
        if (rc == 0) rc = header_update(handle);
    }
    handle->iostatus = rc;
    return rc;
}

}  // namespace nol

extern "C" {

int16_t DISKREAD(IDXFILE* handle, void* buffer, int32_t node) {
    NOL_API_GUARD;
    return nol::disk_read(handle, buffer, node);
}

int16_t DISKWRTE(IDXFILE* handle, const void* buffer, int32_t node) {
    NOL_API_GUARD;
    return nol::disk_write(handle, buffer, node);
}

int16_t EXTENDFILE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::extend_file(handle);
}

}  // extern "C"
