// Lock bytes, share slots and the system probes.
#include "multiuser/lockbytes.h"

#include <time.h>

#include <optional>

#include "multiuser/bracket_hooks.h"
#include "storage/filelayer.h"
#include "storage/handle.h"
#include "storage/library.h"

namespace nol {
namespace {

// Pause between attempts of the long wait: short against the holder's
// brackets, long enough not to burn a processor for ten seconds.
void pause_between_attempts() {
    struct timespec ts {0, 200 * 1000};
    ::nanosleep(&ts, nullptr);
}

// The position is reached through the file layer so a failing seek is seen
// as the callers report it; the lock itself names the offset.
bool seek_to(IDXFILE* handle, int32_t offset) { return file_seek(handle, offset, 0, 0) == 0; }

std::optional<os::Version> g_version;

// Keeps trying for kLockWaitMs after a first attempt has failed; the
// clock is read only then, so a byte that is free costs no reading.
int16_t wait_for_byte(IDXFILE* handle, int32_t offset) {
    const uint32_t deadline = os::tick_count() + kLockWaitMs;
    for (;;) {
        pause_between_attempts();
        if (os::lock_byte(handle->fd, offset) == 0) return 0;
        // The tick count wraps after 49 days; compare by difference.
        if (static_cast<int32_t>(os::tick_count() - deadline) > 0) return KR_NOTFOUND;
    }
}

}  // namespace

int16_t lock_byte_wait(IDXFILE* handle, int32_t offset) {
    if (int16_t rc = file_seek(handle, offset, 0, 0); rc != 0) return rc;
    if (os::lock_byte(handle->fd, offset) == 0) return 0;
    return wait_for_byte(handle, offset);
}

int16_t lock_update_byte(IDXFILE* handle) {
    if (os::lock_byte_at(handle->fd, KR_UPDLOCKBYTE) == 0) return 0;
    return wait_for_byte(handle, KR_UPDLOCKBYTE);
}

int16_t release_update_byte(IDXFILE* handle) {
    return os::unlock_byte_at(handle->fd, KR_UPDLOCKBYTE) == 0 ? 0 : -1;
}

int16_t lock_byte_once(IDXFILE* handle, int32_t offset) {
    if (!seek_to(handle, offset)) return -1;
    return os::lock_byte(handle->fd, offset) == 0 ? 0 : -1;
}

int16_t release_byte(IDXFILE* handle, int32_t offset) {
    if (!seek_to(handle, offset)) return -1;
    return os::unlock_byte(handle->fd, offset) == 0 ? 0 : -1;
}

int16_t probe_byte(IDXFILE* handle, int32_t offset) {
    if (lock_byte_once(handle, offset) != 0) return -1;
    // A byte that cannot be given back would stay held by this handle.
    return os::unlock_byte(handle->fd, offset) == 0 ? 0 : -1;
}

int16_t take_share_slot(IDXFILE* handle) {
    if (handle->openmode != 'S') return 0;
    for (int slot = 0; slot < KR_SHARESLOTS; ++slot) {
        if (lock_byte_once(handle, share_byte(slot)) == 0) {
            handle->shrslot = static_cast<int16_t>(slot);
            return 0;
        }
    }
    handle->shrslot = -1;
    return -1;
}

int16_t release_share_slot(IDXFILE* handle, int slot) {
    if (handle->openmode != 'S') return 0;
    // Any other number would name another byte of block 0, the update lock
    // byte among them.
    if (!valid_share_slot(slot)) return -1;
    return release_byte(handle, share_byte(slot));
}

int16_t test_share_slot(IDXFILE* handle, int slot) {
    if (int16_t rc = check_open(handle); rc != 0) return rc;
    if (!valid_share_slot(slot)) return -1;
    const int32_t byte = share_byte(slot);
    if (lock_byte_once(handle, byte) != 0) return 0;
    // A program that commits by closing and opening the file again has let
    // go of its byte for a moment, with the disk-update word set. It cannot
    // take the byte back, and so cannot clear the word, while it is held
    // here: read under the byte, the word tells a live program from a dead.
    const bool committing = commit_under_way(handle);
    if (os::unlock_byte(handle->fd, byte) != 0 || committing) return 0;
    return -1;
}

os::Version system_version() {
    if (!g_version) g_version = os::version();
    return *g_version;
}

void forget_system_version() { g_version.reset(); }

bool system_has_sharing() {
    os::Version v = system_version();
    return v.major > 3 || (v.major == 3 && v.minor >= 10);
}

}  // namespace nol

extern "C" {

int16_t LOCKBYTE(IDXFILE* handle, int32_t offset) {
    NOL_API_GUARD;
    return nol::lock_byte_wait(handle, offset);
}

int16_t TLOCKBYTE(IDXFILE* handle, int32_t offset) {
    NOL_API_GUARD;
    return nol::lock_byte_once(handle, offset);
}

int16_t UNLOCKBYTE(IDXFILE* handle, int32_t offset) {
    NOL_API_GUARD;
    return nol::release_byte(handle, offset);
}

int16_t TSTLOCKBYTE(IDXFILE* handle, int32_t offset) {
    NOL_API_GUARD;
    return nol::probe_byte(handle, offset);
}

int16_t TESTBYTE(IDXFILE* handle, int32_t offset) {
    NOL_API_GUARD;
    return nol::probe_byte(handle, offset) != 0 ? 'L' : 'U';
}

int16_t SETSHRBYTE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::take_share_slot(handle);
}

int16_t CLRSHRBYTE(IDXFILE* handle, int16_t slot) {
    NOL_API_GUARD;
    return nol::release_share_slot(handle, slot);
}

int16_t TESTSHRBYTE(IDXFILE* handle, int16_t slot) {
    NOL_API_GUARD;
    return nol::test_share_slot(handle, slot);
}

int16_t ISNETFH(IDXFILE* handle) {
    NOL_API_GUARD;
    // Bit 15 of the device word: set for a file on a network drive.
    return nol::os::is_remote(handle->fd) ? static_cast<int16_t>(0x8000) : 0;
}

int16_t MTSTOS(void) {
    NOL_API_GUARD;
    return nol::system_has_sharing() ? 0 : -1;
}

}  // extern "C"
