// Checks of the library's own invariants, and the record of where damage
// in a file was found.
//
// NOL_ASSERT is active in debug and sanitizer builds (no NDEBUG, or
// NOLDB3_ASSERTIONS defined) and compiled out in release builds. A failed
// assertion is a fault of the library, never of a file or a caller: it
// names the condition and aborts.
#pragma once

#include <cstdint>

#include <noldb3.h>

#if defined(NOLDB3_ASSERTIONS) || !defined(NDEBUG)
#define NOL_ASSERTIONS_ON 1
#define NOL_ASSERT(cond) \
    ((cond) ? static_cast<void>(0) : ::nol::assertion_failed(#cond, __FILE__, __LINE__))
#else
#define NOL_ASSERTIONS_ON 0
#define NOL_ASSERT(cond) static_cast<void>(sizeof(!(cond)))
#endif

// Clang's thread-safety annotations; nothing for other compilers.
#if defined(__clang__)
#define NOL_TSA(x) __attribute__((x))
#else
#define NOL_TSA(x)
#endif
#define NOL_CAPABILITY(x) NOL_TSA(capability(x))
#define NOL_SCOPED_CAPABILITY NOL_TSA(scoped_lockable)
#define NOL_ACQUIRE(...) NOL_TSA(acquire_capability(__VA_ARGS__))
#define NOL_RELEASE(...) NOL_TSA(release_capability(__VA_ARGS__))
#define NOL_ASSERT_CAPABILITY(x) NOL_TSA(assert_capability(x))
#define NOL_GUARDED_BY(x) NOL_TSA(guarded_by(x))

namespace nol {

[[noreturn]] void assertion_failed(const char* condition, const char* file, int line);

// Where the engine last found a file damaged (status -30, -31, -12 ...):
// the status and the place in the library's source. Kept in every build;
// debug builds also print each one on stderr when NOLDB3_SHOW_DAMAGE is
// set in the environment.
struct DamageSite {
    int16_t status = 0;
    const char* file = nullptr;
    const char* function = nullptr;
    uint32_t line = 0;
    uint64_t count = 0;  // damage reports since the library was loaded
};
const DamageSite& last_damage();

// Records that damage was found here (the caller's place, filled in by
// the defaults); returns the status, for a caller to pass on:
// `return found_damage();`.
int16_t found_damage(int16_t status = KR_DAMAGED, const char* file = __builtin_FILE(),
                     uint32_t line = __builtin_LINE(),
                     const char* function = __builtin_FUNCTION());

}  // namespace nol
