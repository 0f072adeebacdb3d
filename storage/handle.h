// The index file handle's validity markers.
#pragma once

#include <noldb3.h>

#include <cstddef>
#include <iterator>
#include <utility>

namespace nol {

// Opened in shared mode: other programs may change the file.
inline bool is_shared(const IDXFILE* handle) { return handle->openmode == 'S'; }

// The eight marker bytes spell VALIDATE in field order; they let a call
// refuse a block that was never opened or has been overwritten.
struct HandleMarker {
    size_t offset;
    char letter;
};
inline constexpr HandleMarker kHandleMarkers[] = {
    {offsetof(IDXFILE, vmark0), 'V'}, {offsetof(IDXFILE, vmark1), 'A'},
    {offsetof(IDXFILE, vmark2), 'L'}, {offsetof(IDXFILE, vmark3), 'I'},
    {offsetof(IDXFILE, vmark4), 'D'}, {offsetof(IDXFILE, vmark5), 'A'},
    {offsetof(IDXFILE, vmark6), 'T'}, {offsetof(IDXFILE, vmark7), 'E'},
};

// SETPSP: the validity markers written and the state letter ('O', 'C') set.
int16_t set_handle_state(IDXFILE* handle, char state);

// What CHECKPSP reports: 'O' open, 'C' closed, 'I' invalid. Every call
// asks, so it is inline: eight byte tests at fixed offsets.
inline char handle_state(const IDXFILE* handle) {
    if (handle == nullptr) return 'I';
    const auto* bytes = reinterpret_cast<const char*>(handle);
    // Unrolled, so that each test is one compare with a constant.
    bool valid = true;
    [&]<size_t... I>(std::index_sequence<I...>) {
        valid = ((bytes[kHandleMarkers[I].offset] == kHandleMarkers[I].letter) & ...);
    }(std::make_index_sequence<std::size(kHandleMarkers)>{});
    if (!valid) return 'I';
    if (handle->openstate != 'O' && handle->openstate != 'C') return 'I';
    return handle->openstate;
}

// 0 when the handle is open, else -3: the first step of every call that
// needs an open file.
inline int16_t check_open(const IDXFILE* handle) {
    return handle_state(handle) == 'O' ? 0 : KR_NOTOPEN;
}

}  // namespace nol
