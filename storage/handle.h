// The index file handle's validity markers.
#pragma once

#include <noldb3.h>

namespace nol {

// Opened in shared mode: other programs may change the file.
inline bool is_shared(const IDXFILE* handle) { return handle->openmode == 'S'; }

// SETPSP: the validity markers written and the state letter ('O', 'C') set.
int16_t set_handle_state(IDXFILE* handle, char state);

// What CHECKPSP reports: 'O' open, 'C' closed, 'I' invalid.
char handle_state(const IDXFILE* handle);

// 0 when the handle is open, else -3: the first step of every call that
// needs an open file.
inline int16_t check_open(const IDXFILE* handle) {
    return handle_state(handle) == 'O' ? 0 : KR_NOTOPEN;
}

}  // namespace nol
