// Global memory: heap blocks never move, so malloc serves.
#include <sys/mman.h>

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

namespace {
constexpr size_t kLargePage = size_t{2} << 20;
}

bool pool_open(Pool* pool, size_t bytes) {
    *pool = Pool{};
    // Whole large pages, so the mapping's end is not a small page of its own.
    const size_t len = (bytes + kLargePage - 1) / kLargePage * kLargePage;
    // Room to start on a large page: the system aligns only to small ones.
    void* map = ::mmap(nullptr, len + kLargePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return false;
    auto* start = static_cast<unsigned char*>(map);
    auto* aligned = reinterpret_cast<unsigned char*>(
        (reinterpret_cast<uintptr_t>(start) + kLargePage - 1) & ~(uintptr_t{kLargePage} - 1));
    if (aligned != start) ::munmap(start, static_cast<size_t>(aligned - start));
    const size_t tail = static_cast<size_t>(start + len + kLargePage - (aligned + len));
    if (tail != 0) ::munmap(aligned + len, tail);
    // Only advice: without large pages the pool works on small ones.
    (void)::madvise(aligned, len, MADV_HUGEPAGE);
    pool->base = aligned;
    pool->bytes = len;
    return true;
}

void* pool_alloc(Pool* pool, size_t size) {
    seam::Fault fault;
    if (detail::seam_call(seam::Op::Alloc, &fault)) return nullptr;
    const size_t need = (size + 63) / 64 * 64;
    if (pool->base == nullptr || pool->bytes - pool->used < need) return nullptr;
    void* block = pool->base + pool->used;
    pool->used += need;
    return block;
}

void pool_close(Pool* pool) {
    if (pool->base != nullptr) ::munmap(pool->base, pool->bytes);
    *pool = Pool{};
}

}  // namespace nol::os
