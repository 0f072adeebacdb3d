// Byte order of a file's numbers. A file keeps its numbers low byte first
// or high byte first, fixed at create and told by the first byte of its
// byte-order marker (1 = low byte first). Conversion is the same in both
// directions: nothing when the file's order is the machine's, else a byte
// reversal.
#pragma once

#include <noldb3.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace nol {

inline bool file_is_low_first(const uint8_t* marker) { return marker[0] == 1; }

// True when numbers of a file with this marker must be reversed here.
inline bool needs_swap(const uint8_t* marker) {
    return file_is_low_first(marker) != (std::endian::native == std::endian::little);
}

inline int16_t swap16(int16_t v) {
    auto u = static_cast<uint16_t>(v);
    return static_cast<int16_t>(static_cast<uint16_t>((u >> 8) | (u << 8)));
}
inline int32_t swap32(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    u = (u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24);
    return static_cast<int32_t>(u);
}

inline int16_t file16(int16_t v, const uint8_t* marker) {
    return needs_swap(marker) ? swap16(v) : v;
}
inline int32_t file32(int32_t v, const uint8_t* marker) {
    return needs_swap(marker) ? swap32(v) : v;
}

// A 32-bit number stored unaligned in file order (entry rcval, childnde).
inline int32_t load32(const uint8_t* p, const uint8_t* marker) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return file32(v, marker);
}
inline void store32(uint8_t* p, int32_t v, const uint8_t* marker) {
    v = file32(v, marker);
    std::memcpy(p, &v, 4);
}

// Words that are low byte first whatever the file's order (marker words).
inline uint16_t load_le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void store_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The markers written at create: order 1 (and 3) low byte first, 2 high.
inline constexpr uint8_t kLowFirstMarker[4] = {1, 0, 0, 0};
inline constexpr uint8_t kHighFirstMarker[4] = {0, 0, 0, 1};

// The numbers of a node image's header between the file's order and the
// machine's; entries are never converted.
void node_to_native(NODEIMAGE* node, const uint8_t* byteorder);
void node_to_file(NODEIMAGE* node, const uint8_t* byteorder);

}  // namespace nol
