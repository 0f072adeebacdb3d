// The journal's CRC-32: a table step of eight bytes everywhere, and on
// processors with carry-less multiplication a fold of 64 bytes a step for
// long runs (a commit checksums every node image it holds).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/journal.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NOL_CRC_FOLD 1
#endif

namespace nol::journal {
namespace {

// Eight tables: table[k][b] is the CRC of byte b followed by k zero bytes,
// so eight bytes fold in one step.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}
constexpr CrcTables kCrc = make_crc_tables();

// The register form (no inversion before or after).
uint32_t by_tables(uint32_t crc, const uint8_t* p, size_t n) {
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                                   uint32_t{p[3]} << 24);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
              kCrc[4][lo >> 24] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    }
    for (; n > 0; --n, ++p) crc = kCrc[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

#ifdef NOL_CRC_FOLD

// Folding constants of the reflected polynomial: x^(k) mod P for the fold
// distances of 512+64, 512, 128+64, 128 and 64 bits, and the Barrett pair.
constexpr uint64_t kFold4Lo = 0x154442bd4, kFold4Hi = 0x1c6e41596;
constexpr uint64_t kFold1Lo = 0x1751997d0, kFold1Hi = 0x0ccaa009e;
constexpr uint64_t kFold64 = 0x163cd6124;
constexpr uint64_t kPoly = 0x1DB710641, kBarrett = 0x1F7011641;

// Folds x over 16 bytes further on, adding `next` there.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// n a multiple of 16, at least 64: the register form, as by_tables.
[[gnu::target("pclmul,sse4.1")]] uint32_t by_folding(uint32_t crc, const uint8_t* p, size_t n) {
    const auto load = [](const uint8_t* at) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
    for (; n >= 64; n -= 64, p += 64) {
        x1 = fold(x1, k4, load(p));
        x2 = fold(x2, k4, load(p + 16));
        x3 = fold(x3, k4, load(p + 32));
        x4 = fold(x4, k4, load(p + 48));
    }
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
    x1 = fold(x1, k1, x2);
    x1 = fold(x1, k1, x3);
    x1 = fold(x1, k1, x4);
    for (; n >= 16; n -= 16, p += 16) x1 = fold(x1, k1, load(p));
    // 128 bits to 64, then to 32, then the Barrett reduction.
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k1, 0x10));
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k64, 0x00));
    const __m128i pu = _mm_set_epi64x(static_cast<long long>(kBarrett), static_cast<long long>(kPoly));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, mask32), pu, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), pu, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, x1), 1));
}

// Set up while constructors run, which may come before the compiler's own
// reading of the processor's features: that reading is asked for first.
bool can_fold() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
const bool kCanFold = can_fold();

#endif

}  // namespace

uint32_t checksum(uint32_t crc, std::span<const uint8_t> bytes) {
    crc = ~crc;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
#ifdef NOL_CRC_FOLD
    if (n >= 64 && kCanFold) {
        const size_t whole = n & ~size_t{15};
        crc = by_folding(crc, p, whole);
        p += whole;
        n -= whole;
    }
#endif
    return ~by_tables(crc, p, n);
}

uint32_t checksum_by_tables(uint32_t crc, std::span<const uint8_t> bytes) {
    return ~by_tables(~crc, bytes.data(), bytes.size());
}

}  // namespace nol::journal
