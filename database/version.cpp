// The library's version and the application's check against it.
#include <noldb3.h>

#include <tuple>

#include "storage/library.h"

namespace {

constexpr DBVERSION kLibraryVersion = {{0, 0, 0, 0}, 3, 1, {0, 0}, 36};

// One library per process: there is no module instance to tell apart.
constexpr uint16_t kInstance = 1;

// Major, then minor, then build. Numbers of up to two digits order as the
// texts "%2u.%2u.0.%2u" would; wider ones (a build 100) still order right,
// where the texts would put "100" below "36".
int compare(const DBVERSION& a, const DBVERSION& b) {
    const auto key = [](const DBVERSION& v) {
        return std::tuple{v.vb_major, v.vb_minor, v.vb_build};
    };
    const auto x = key(a), y = key(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

extern "C" {

int16_t NOLDBCHECKVERSION(const DBVERSION* needed, DBVERSIONPROC callback) {
    NOL_API_GUARD;
    if (!needed) return KR_BADARG;
    const int cmp = compare(*needed, kLibraryVersion);
    if (cmp > 0) return callback ? callback(kInstance, needed, &kLibraryVersion) : 1;
    return static_cast<int16_t>(cmp);
}

int16_t DBBUILDNUMBER(void) {
    NOL_API_GUARD;
    return static_cast<int16_t>(kLibraryVersion.vb_build);
}

}  // extern "C"
