// Where the semaphore and record-lock layer joins the calls below it. The
// entries of key number 30 come with that layer; until then these steps
// have nothing to remove or release.
#pragma once

#include <noldb3.h>

namespace nol {

// Open: removes what an earlier holder of this share slot left behind.
inline int16_t sweep_slot_semaphores(IDXFILE*) { return 0; }

// Close: releases every record lock the handle holds.
inline void release_record_locks(IDXFILE*) {}

// Adds and deletes: releases the handle's record lock on one key number.
inline int16_t release_record_lock(IDXFILE*, int16_t /*keynum*/) { return 0; }

}  // namespace nol
