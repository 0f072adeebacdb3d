// The free-space floor of the calls that make a database file grow.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace nol {

inline constexpr int64_t kMinFreeClusters = 5;

// Whether the file system of the directory `name` lies in has room above
// the floor. When the system cannot tell, the writes themselves will.
inline bool room_beside(const char* name) {
    const int64_t clusters = os::free_clusters(name);
    return clusters < 0 || clusters >= kMinFreeClusters;
}

}  // namespace nol
