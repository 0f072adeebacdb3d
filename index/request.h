// Helpers shared by the key calls and the cursor calls: argument checks
// and the status word.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "storage/layout.h"

namespace nol {

// A receiving buffer: a size of 0..32767, a pointer for any non-zero
// size, and an end that does not wrap the address space.
inline bool buffer_ok(const void* buffer, int16_t size) {
    if (size < 0) return false;
    if (size == 0) return true;
    if (buffer == nullptr) return false;
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    return start + static_cast<uintptr_t>(size) > start;
}

inline int16_t finish(IDXFILE* h, int16_t result) {
    h->status = result;
    return result;
}

// The bracket's failure replaces the result.
inline int16_t bracket_result(int16_t ended, int16_t result) {
    return ended != 0 ? ended : result;
}

}  // namespace nol
