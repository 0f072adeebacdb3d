// Library-wide state and the one lock that serialises every exported call.
#pragma once

#include <cstdint>
#include <mutex>

namespace nol {

// Every exported routine begins with an ApiGuard: the first guard of a
// thread takes the library-wide lock, nested ones (an exported routine
// calling another) only count, so each outermost call runs alone, as the
// single-threaded original assumes of every library-wide word.
class ApiGuard {
public:
    ApiGuard() {
        if (depth_++ == 0) mutex().lock();
    }
    ~ApiGuard() {
        if (--depth_ == 0) mutex().unlock();
    }
    ApiGuard(const ApiGuard&) = delete;
    ApiGuard& operator=(const ApiGuard&) = delete;

private:
    static std::mutex& mutex();
    // Every exported call passes here, often many times over: initial-exec
    // spares each pass the lookup of a dynamic thread-local variable.
    [[gnu::tls_model("initial-exec")]] static thread_local int depth_;
};

// Status of the last header, node or marker disk step; open copies it into
// the handle's iostatus when the header read fails.
extern int16_t g_diskstatus;

}  // namespace nol

#define NOL_API_GUARD ::nol::ApiGuard nol_api_guard_
