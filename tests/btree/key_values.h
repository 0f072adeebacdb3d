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
    // Sized first: GCC 12 misreads an insert into a one-byte vector as an
    // out-of-bounds copy (-Warray-bounds) at -O2.
    Bytes b(s.size() + 1);
    b[0] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + 1, s.data(), s.size());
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
    size_t len = 0;
    for (const Bytes& p : parts) len += p.size();
    Bytes b(len + 1);  // sized first, as in C()
    b[0] = static_cast<uint8_t>(len);
    size_t at = 1;
    for (const Bytes& p : parts) {
        std::memcpy(b.data() + at, p.data(), p.size());
        at += p.size();
    }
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
