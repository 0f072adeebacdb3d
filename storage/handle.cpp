// Validity markers of the index file handle and the library's start-up hooks.
#include "storage/handle.h"

#include <cstddef>

#include "storage/library.h"

namespace nol {
namespace {

// The eight marker bytes spell VALIDATE in field order; they let a call
// refuse a block that was never opened or has been overwritten.
struct Marker {
    size_t offset;
    char letter;
};
constexpr Marker kMarkers[] = {
    {offsetof(IDXFILE, vmark0), 'V'}, {offsetof(IDXFILE, vmark1), 'A'},
    {offsetof(IDXFILE, vmark2), 'L'}, {offsetof(IDXFILE, vmark3), 'I'},
    {offsetof(IDXFILE, vmark4), 'D'}, {offsetof(IDXFILE, vmark5), 'A'},
    {offsetof(IDXFILE, vmark6), 'T'}, {offsetof(IDXFILE, vmark7), 'E'},
};

// handle_state tests the same letters field by field.
static_assert(kMarkers[0].letter == 'V' && kMarkers[1].letter == 'A' && kMarkers[2].letter == 'L' &&
              kMarkers[3].letter == 'I' && kMarkers[4].letter == 'D' && kMarkers[5].letter == 'A' &&
              kMarkers[6].letter == 'T' && kMarkers[7].letter == 'E');

constexpr const char kCopyright[] =
    "NOLDB3 record and index library 3.1 for Linux. "
    "Copyright (c) 2026 the NOLDB3 developers.";

}  // namespace

char handle_state(const IDXFILE* handle) {
    if (handle == nullptr) return 'I';
    // Every call asks: the markers are tested without a loop over the table.
    const bool marked = handle->vmark0 == 'V' && handle->vmark1 == 'A' && handle->vmark2 == 'L' &&
                        handle->vmark3 == 'I' && handle->vmark4 == 'D' && handle->vmark5 == 'A' &&
                        handle->vmark6 == 'T' && handle->vmark7 == 'E';
    if (!marked) return 'I';
    if (handle->openstate != 'O' && handle->openstate != 'C') return 'I';
    return handle->openstate;
}

int16_t set_handle_state(IDXFILE* handle, char state) {
    auto* bytes = reinterpret_cast<char*>(handle);
    for (const auto& m : kMarkers) bytes[m.offset] = m.letter;
    handle->openstate = state;
    return 0;
}

}  // namespace nol

extern "C" {

int16_t SETPSP(IDXFILE* handle, char state) {
    NOL_API_GUARD;
    return nol::set_handle_state(handle, state);
}

int16_t CHECKPSP(const IDXFILE* handle) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::handle_state(handle));
}

const char* KEFACOPYRIGHT(void) {
    NOL_API_GUARD;
    return nol::kCopyright;
}

int16_t INITKORBAL(IDXFILE*) {
    NOL_API_GUARD;
    return 0;
}

}  // extern "C"
