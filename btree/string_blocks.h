// String keys measured and compared sixteen bytes at a time. The caller
// guarantees that the block holding a key's last byte can be read whole:
// these read up to 15 bytes past the NUL or the bound.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nol {

inline constexpr int kStringBlock = 16;

#if defined(__SSE2__)
inline __m128i string_block(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Bit i: byte i of b is 0.
inline unsigned zero_bits(__m128i b) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_setzero_si128())));
}
#endif

// Where the first NUL of p lies, when it lies before room; else -1.
inline int nul_within(const uint8_t* p, int room) {
#if defined(__SSE2__)
    for (int i = 0; i < room; i += kStringBlock) {
        if (const unsigned z = zero_bits(string_block(p + i))) {
            const int at = i + std::countr_zero(z);
            return at < room ? at : -1;
        }
    }
    return -1;
#else
    const void* z = room > 0 ? std::memchr(p, 0, static_cast<size_t>(room)) : nullptr;
    return z != nullptr ? static_cast<int>(static_cast<const uint8_t*>(z) - p) : -1;
#endif
}

// The sign of strcmp of two NUL-terminated strings.
inline int cmp_strings(const uint8_t* a, const uint8_t* b) {
#if defined(__SSE2__)
    for (;; a += kStringBlock, b += kStringBlock) {
        const __m128i x = string_block(a);
        const auto same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, string_block(b))));
        if (const unsigned m = (same ^ 0xFFFFu) | zero_bits(x)) {
            const int i = std::countr_zero(m);
            return a[i] < b[i] ? -1 : a[i] > b[i];
        }
    }
#else
    const int c = std::strcmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b));
    return (c > 0) - (c < 0);
#endif
}

}  // namespace nol
