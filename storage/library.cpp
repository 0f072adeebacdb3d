#include "storage/library.h"

namespace nol {

thread_local int ApiGuard::depth_ = 0;

std::mutex& ApiGuard::mutex() {
    // Never destroyed: exported calls may run from other static destructors.
    static std::mutex* m = new std::mutex;
    return *m;
}

int16_t g_diskstatus = 0;

}  // namespace nol
