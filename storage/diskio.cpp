// Raw node I/O and the growing of the file by spare node slots.
#include "storage/diskio.h"

#include "multiuser/access.h"
#include "storage/filelayer.h"
#include "storage/header.h"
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
        if (int16_t rc = DISKWRTE(handle, kZeroNode, handle->nodecount); rc != 0) return rc;
        ++handle->nodecount;
    }
    return 0;
}

}  // namespace nol

extern "C" {

int16_t DISKREAD(IDXFILE* handle, void* buffer, int32_t node) {
    NOL_API_GUARD;
    if (handle == nullptr || buffer == nullptr) return KR_BADARG;
    // Node -1 would be block 0: the header is never read as a node.
    int16_t rc = node < 0 ? KR_SEEKFAIL
                          : nol::read_at(handle, nol::node_offset(node), buffer, KR_NODELEN);
    nol::g_diskstatus = rc;
    return rc;
}

int16_t DISKWRTE(IDXFILE* handle, const void* buffer, int32_t node) {
    NOL_API_GUARD;
    if (handle == nullptr || buffer == nullptr) return KR_BADARG;
    // Nor is a node ever written over the header.
    int16_t rc = node < 0 ? KR_SEEKFAIL
                          : nol::write_at(handle, nol::node_offset(node), buffer, KR_NODELEN,
                                          KR_SEEKFAIL);
    nol::g_diskstatus = rc;
    return rc;
}

int16_t EXTENDFILE(IDXFILE* handle) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_BADARG;
    // One split per level plus a new root must find free slots.
    int16_t rc = nol::add_spare_slots(handle, int64_t{handle->levels} + 1);
    // A shared file is committed at the end of the write bracket.
    if (rc == 0 && handle->grown && nol::header_written_at_once(handle) &&
        !nol::is_shared(handle)) {
        rc = UPDDISK(handle);
        handle->grown = 0;
        if (rc == 0) rc = HDRUPDTE(handle);
    }
    handle->iostatus = rc;
    return rc;
}

}  // extern "C"
