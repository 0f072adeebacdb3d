/*
 * Holds the single definitions behind the header's per-thread depth, lock and status.
 */
#include "storage/library.h"

namespace nol {

thread_local int ApiGuard::depth_ = 0;

constinit LibraryLock ApiGuard::lock_;

int16_t g_diskstatus NOL_GUARDED_BY(ApiGuard::library_lock()) = 0;

}  // namespace nol
