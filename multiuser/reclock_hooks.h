// Where the semaphore and record-lock layer joins the calls below it: the
// sweep of open, the release of close, the release before a move, and the
// record locks the key calls take around a change or delete.
#pragma once

#include <noldb3.h>

namespace nol {

// Open (read-write, shared): removes what an earlier holder of this share
// slot left behind. 0 or a status.
int16_t sweep_slot_semaphores(IDXFILE* handle);

// Close: releases the record lock of every key number 1..30 that has a
// cursor. Results are not looked at; status is left as it was.
void release_record_locks(IDXFILE* handle);

// Adds, finds, moves and deletes: releases the handle's record lock on one
// key number before its position moves.
int16_t release_record_lock(IDXFILE* handle, int16_t keynum);

// MSETLOCK, MCLRLOCK, MTSTLOCK: the record lock of a key number's current
// entry taken, released or tested (-105 mine, -104 another's, -106 free).
int16_t set_record_lock(IDXFILE* handle, int16_t keynum);
int16_t clear_record_lock(IDXFILE* handle, int16_t keynum);
int16_t test_record_lock(IDXFILE* handle, int16_t keynum);

}  // namespace nol
