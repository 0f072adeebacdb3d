// Single-byte locks of block 0: the update lock byte and the share bytes,
// and the two system probes that decide how much of the multi-user protocol
// can be used. A locked byte is a signal only; its content is never used.
#pragma once

#include <noldb3.h>

#include "multiuser/bracket_hooks.h"

#include <cstdint>

#include "platform/platform.h"

namespace nol {

// How long LOCKBYTE keeps trying, in milliseconds of the tick count.
inline constexpr uint32_t kLockWaitMs = 10000;

inline constexpr int32_t share_byte(int slot) { return KR_SHAREBYTE0 + slot; }
inline bool valid_share_slot(int slot) { return slot >= 0 && slot < KR_SHARESLOTS; }

// Each seeks the handle's file to `offset` first, as every byte step does.
// 0 locked; -1 not within kLockWaitMs; -7 the seek failed.
int16_t lock_byte_wait(IDXFILE* handle, int32_t offset);
// One attempt: 0 locked, -1 not locked or the seek failed.
int16_t lock_byte_once(IDXFILE* handle, int32_t offset);
// 0 unlocked, -1 not held or the seek failed.
int16_t release_byte(IDXFILE* handle, int32_t offset);
// The update lock byte of the brackets, as lock_byte_wait and release_byte
// on it leave the file, without their seeks: the lock names its byte and
// leaves the position there. 0, or -1.
int16_t lock_update_byte(IDXFILE* handle);
int16_t release_update_byte(IDXFILE* handle);
// 0 when nobody holds the byte, -1 when anyone does (this handle too) or
// the probe failed.
int16_t probe_byte(IDXFILE* handle, int32_t offset);

// 0 when a live opener (this one included) holds the slot, -1 when it is
// free or no such slot exists, -3 when the handle is not open.
int16_t test_share_slot(IDXFILE* handle, int slot);

// The system version, read on first use and kept.
os::Version system_version();
// Drops the kept version so the next use reads it again (tests).
void forget_system_version();

}  // namespace nol
