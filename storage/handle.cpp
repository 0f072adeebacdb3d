// Validity markers of the index file handle and the library's start-up hooks.
#include "storage/handle.h"

#include "storage/library.h"

namespace nol {
namespace {

constexpr const char kCopyright[] =
    "NOLDB3 record and index library 3.1 for Linux. "
    "Copyright (c) 2026 the NOLDB3 developers.";

}  // namespace

// Fills the same marker table that handle_state tests. The state letter is not checked here: with
// anything but 'O' or 'C', handle_state answers 'I' although all the markers are right.
int16_t set_handle_state(IDXFILE* handle, char state) {
    auto* bytes = reinterpret_cast<char*>(handle);
    for (const auto& m : kHandleMarkers) bytes[m.offset] = m.letter;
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
    // The letter is returned as its character code, 'O' as 79; a null handle gives 'I'.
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
