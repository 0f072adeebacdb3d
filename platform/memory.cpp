// Global memory: heap blocks never move, so malloc serves.
#include <cstdlib>

#include "platform/internal.h"
#include "platform/platform.h"

namespace nol::os {

void* global_alloc(size_t size) {
    seam::Fault fault;
    if (detail::seam_call(seam::Op::Alloc, &fault)) return nullptr;  // Short fails too
    // A zero-sized request still gets a block: nullptr would read as
    // memory exhausted. Blocks start on a cache line.
    void* block = nullptr;
    return ::posix_memalign(&block, 64, size ? size : 1) == 0 ? block : nullptr;
}

void global_free(void* block) { std::free(block); }

}  // namespace nol::os
