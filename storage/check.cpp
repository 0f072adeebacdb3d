/*
 * Aborts the process on a broken library invariant, and keeps one record of the latest damage
 * found in a file, which found_damage overwrites and last_damage exposes by reference, both with
 * the library lock held.
 */
#include "storage/check.h"

#include <cstdio>
#include <cstdlib>

#include "storage/library.h"

namespace nol {
namespace {

DamageSite g_damage NOL_GUARDED_BY(ApiGuard::library_lock());

}  // namespace

void assertion_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "noldb3: assertion failed: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

const DamageSite& last_damage() {
    assert_library_lock();
    return g_damage;
}

int16_t found_damage(int16_t status, const char* file, uint32_t line, const char* function) {
    assert_library_lock();
    g_damage.status = status;
    // Only the pointers are kept, so both strings must outlive the record, as the defaults'
    // literals do.
    g_damage.file = file;
    g_damage.function = function;
    g_damage.line = line;
    ++g_damage.count;
#if NOL_ASSERTIONS_ON
    if (std::getenv("NOLDB3_SHOW_DAMAGE") != nullptr)
        std::fprintf(stderr, "noldb3: status %d found at %s:%u (%s)\n", status, g_damage.file,
                     g_damage.line, g_damage.function);
#endif
    return status;
}

}  // namespace nol
