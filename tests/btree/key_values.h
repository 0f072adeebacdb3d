// Builders of key values and a zeroed handle for the engine tests.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace btree_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t kLow[4] = {1, 0, 0, 0};
inline constexpr uint8_t kHigh[4] = {0, 0, 0, 1};
inline constexpr SEGDESC kSegEnd = {KR_SEGEND, 0, 0, 0, {}};

// A NUL-terminated string value.
inline Bytes S(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

// A length-prefixed value.
inline Bytes C(const std::string& s) {
    Bytes b{static_cast<uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}

inline Bytes I16(int16_t v) {
    Bytes b(2);
    std::memcpy(b.data(), &v, 2);
    return b;
}

inline Bytes I32(int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// A segmented value: the length byte, then the segments.
inline Bytes Seg(std::initializer_list<Bytes> parts) {
    Bytes b{0};
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    b[0] = static_cast<uint8_t>(b.size() - 1);
    return b;
}

inline SEGDESC seg(uint8_t type, bool desc = false) {
    return SEGDESC{type, 0, 0, static_cast<uint8_t>(desc ? 1 : 0), {}};
}

inline int sign(int v) { return (v > 0) - (v < 0); }

// A handle as the engine sees it after open: zeroed, low byte first.
inline std::unique_ptr<IDXFILE> new_handle(const uint8_t* order = kLow) {
    auto h = std::make_unique<IDXFILE>();
    std::memcpy(h->byteorder, order, 4);
    return h;
}

}  // namespace btree_test
