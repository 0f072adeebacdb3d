// Library-wide state and the one lock that serialises every exported call.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/wordlock.h"
#include "storage/check.h"

namespace nol {

// The library-wide lock, as Clang's thread-safety analysis sees it. Every
// exported call takes it, almost always uncontended (os::WordLock).
class NOL_CAPABILITY("mutex") LibraryLock {
public:
    void lock() NOL_ACQUIRE() { word_.lock(); }
    void unlock() NOL_RELEASE() { word_.unlock(); }

private:
    os::WordLock word_;
};

// Every exported routine begins with an ApiGuard: the first guard of a
// thread takes the library-wide lock, nested ones (an exported routine
// calling another) only count, so each outermost call runs alone and every
// library-wide word is used by one call at a time.
class NOL_SCOPED_CAPABILITY ApiGuard {
public:
    ApiGuard() NOL_ACQUIRE(library_lock()) {
        if (depth_++ == 0) library_lock().lock();
    }
    ~ApiGuard() NOL_RELEASE() {
        if (--depth_ == 0) library_lock().unlock();
    }
    ApiGuard(const ApiGuard&) = delete;
    ApiGuard& operator=(const ApiGuard&) = delete;

    // Whether this thread is inside an exported call.
    static bool held() { return depth_ > 0; }

    static LibraryLock& library_lock() { return lock_; }

private:
    // Every exported call passes here, often many times over: initial-exec
    // spares each pass the lookup of a dynamic thread-local variable.
    [[gnu::tls_model("initial-exec")]] static thread_local int depth_;
    // Constant-initialised and never destroyed: exported calls may run from
    // other static constructors and destructors.
    static constinit LibraryLock lock_;
};

// Internal routines that touch library-wide state check that their caller
// holds the lock (debug builds); for the analysis they then hold it.
inline void assert_library_lock() NOL_ASSERT_CAPABILITY(ApiGuard::library_lock()) {
    NOL_ASSERT(ApiGuard::held());
}

// Status of the last header, node or marker disk step; open copies it into
// the handle's iostatus when the header read fails.
extern int16_t g_diskstatus NOL_GUARDED_BY(ApiGuard::library_lock());

}  // namespace nol

#define NOL_API_GUARD ::nol::ApiGuard nol_api_guard_
