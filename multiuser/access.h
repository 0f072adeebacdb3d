// The access brackets: every call that touches a file runs inside one. In
// shared mode the outermost bracket holds the update lock byte and checks
// the update counter for other programs' changes.
#pragma once

#include <noldb3.h>

namespace nol {

inline bool is_shared(const IDXFILE* handle) { return handle->openmode == 'S'; }

// The two marker words of block 0, low byte first in every file.
constexpr uint16_t kMarkSet = KR_MARKVALUE;
// Readings of a set disk-update word after which its writer is taken for dead.
constexpr int kDiskMarkReadings = 5000;

// Marks the position of every existing cursor of key numbers 1..31 stale.
void mark_cursors_stale(IDXFILE* handle);

}  // namespace nol
