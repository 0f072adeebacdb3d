#include "storage/library.h"

namespace nol {

thread_local int ApiGuard::depth_ = 0;

LibraryLock& ApiGuard::library_lock() {
    // Never destroyed: exported calls may run from other static destructors.
    static LibraryLock* m = new LibraryLock;
    return *m;
}

int16_t g_diskstatus NOL_GUARDED_BY(ApiGuard::library_lock()) = 0;

}  // namespace nol
