// The library's version and the application's check against it.
#include <noldb3.h>

#include <cstdio>
#include <cstring>

#include "storage/library.h"

namespace {

constexpr DBVERSION kLibraryVersion = {{0, 0, 0, 0}, 3, 1, {0, 0}, 36};

// One library per process: there is no module instance to tell apart.
constexpr uint16_t kInstance = 1;

// "%2u.%2u.0.%2u": one-digit numbers padded with a space on the left.
void version_text(const DBVERSION& v, char (&out)[32]) {
    std::snprintf(out, sizeof out, "%2u.%2u.0.%2u", unsigned{v.vb_major}, unsigned{v.vb_minor},
                  unsigned{v.vb_build});
}

}  // namespace

extern "C" {

int16_t NOLDBCHECKVERSION(const DBVERSION* needed, DBVERSIONPROC callback) {
    NOL_API_GUARD;
    if (!needed) return KR_BADARG;
    char want[32], have[32];
    version_text(*needed, want);
    version_text(kLibraryVersion, have);
    // Byte by byte, as the character codes order digits, spaces and points.
    const int cmp = std::strcmp(want, have);
    if (cmp > 0) return callback ? callback(kInstance, needed, &kLibraryVersion) : 1;
    return cmp < 0 ? -1 : 0;
}

int16_t DBBUILDNUMBER(void) {
    NOL_API_GUARD;
    return static_cast<int16_t>(kLibraryVersion.vb_build);
}

}  // extern "C"
