// What create, open and the key-type change share about key descriptions.
#pragma once

#include <noldb3.h>

namespace nol {

// Segments a list may hold before its end entry.
constexpr int kSegmentListMax = 243;

// 0 when a segment list has 1..243 segments of known types before its end
// entry, else -37.
int16_t check_segment_list(const SEGDESC* segs);

// Create, open and close; the exported names are shims over these.
int16_t make_root_leaf(NODEBUF* buffer);  // CRTNWRT
int16_t create_index(IDXFILE* handle, const char* name, char mode, int16_t byteorder,
                     const KEYDESC* list);                                          // BCREATE
// A file made whole before any program uses it (a build's new file, a
// check's side file): created, then written as without a journal, which
// would only gather every node it writes until its close.
int16_t create_unjournaled(IDXFILE* handle, const char* name, char mode, int16_t byteorder,
                           const KEYDESC* list);
int16_t open_sequence(IDXFILE* handle, const char* name, char mode, int16_t access);  // _BOPEN
int16_t open_index(IDXFILE* handle, const char* name, char mode, int16_t access,
                   const KEYDESC* list);  // BOPEN
int16_t close_index(IDXFILE* handle);     // MCLOSE

// Closes an open handle that a failed call must not leave open: when the
// orderly close is refused (the update lock not had, a write failed), the
// file is let go of without writing. The orderly close's status.
int16_t close_or_drop(IDXFILE* handle);

}  // namespace nol
