// The access brackets: every call that touches a file runs inside one. In
// shared mode the outermost bracket holds the update lock byte and checks
// the update counter for other programs' changes.
#pragma once

#include <noldb3.h>

#include "multiuser/bracket_hooks.h"
#include "storage/handle.h"

namespace nol {


// The two marker words of block 0, low byte first in every file.
constexpr uint16_t kMarkSet = KR_MARKVALUE;
// Readings of a set disk-update word after which its writer is taken for dead.
constexpr int kDiskMarkReadings = 5000;

// Marks the position of every existing cursor of key numbers 1..31 stale.
void mark_cursors_stale(IDXFILE* handle);

// The rest of the brackets: the update lock with the validation at lock
// time, the flush at a bracket's end, the disk-update word.
int16_t take_update_lock(IDXFILE* handle);     // LOWLOCK
int16_t release_update_lock(IDXFILE* handle);  // LOWUNLOCK
int16_t validate_at_lock(IDXFILE* handle);     // STRTBUFS
int16_t flush_changes(IDXFILE* handle);        // MUFLUSH
int16_t write_disk_mark(IDXFILE* handle, int16_t value);  // WRTUPD

}  // namespace nol
