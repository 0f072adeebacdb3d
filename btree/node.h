// Node images, node buffers and the entries packed inside them.
//
// A node is 1024 bytes: an 18-byte header (numbers in native order while
// in memory, in the file's order on disk) and an entry area of 1006 bytes.
// An entry is entlen, keynum, dbyte, rcval (file order, always), the key,
// then the child number (interior, file order) or the data bytes (leaf).
#pragma once

#include <noldb3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage/byteorder.h"
#include "storage/layout.h"

namespace nol {

// Node header.
inline constexpr size_t kNodeLeftmost = 0;
inline constexpr size_t kNodeRightnde = 4;
inline constexpr size_t kNodeLeftnde = 8;
inline constexpr size_t kNodeLevel = 12;
inline constexpr size_t kNodeNentries = 14;
inline constexpr size_t kNodeFreebytes = 16;
inline constexpr size_t kNodeEntries = 18;

inline constexpr int kNodeLen = KR_NODELEN;
inline constexpr int kEntryArea = KR_ENTRYAREA;
inline constexpr int kSpillLen = KR_SPILLLEN;
// An entry start at or past this offset from a buffer's start has run off
// the spill area: the node is damaged.
inline constexpr int kScanLimit = kNodeLen + kSpillLen;
// The smallest entry is 7 bytes, so 1006 bytes hold at most 143.
inline constexpr int kMaxEntries = KR_MAXENTRIES;
inline constexpr int kPtrTabLen = kMaxEntries + 1;

static_assert(offsetof(NODEIMAGE, leftmost) == kNodeLeftmost);
static_assert(offsetof(NODEIMAGE, rightnde) == kNodeRightnde);
static_assert(offsetof(NODEIMAGE, leftnde) == kNodeLeftnde);
static_assert(offsetof(NODEIMAGE, level) == kNodeLevel);
static_assert(offsetof(NODEIMAGE, nentries) == kNodeNentries);
static_assert(offsetof(NODEIMAGE, freebytes) == kNodeFreebytes);
static_assert(offsetof(NODEIMAGE, entries) == kNodeEntries);
static_assert(kNodeEntries + kEntryArea == kNodeLen);
static_assert(sizeof(NODEIMAGE) == kNodeLen);
static_assert(offsetof(NODEBUF, image) == 0);
static_assert(offsetof(NODEBUF, spill) == kNodeLen);
static_assert(sizeof(NODEBUF::spill) == 274);
static_assert(kScanLimit == 1298);
static_assert(kMaxEntries * 7 <= kEntryArea && (kMaxEntries + 1) * 7 > kEntryArea);

// A link to a slot at or past nextnde names a node that was never
// written: the file is damaged.
inline bool node_in_use(const IDXFILE* handle, int32_t node) {
    return node >= 0 && node < handle->nextnde;
}

// The spill takes the largest entry pushed past a full node.
static_assert(kSpillLen >= kEntryMax);

// Library-wide entry tables of the scans, one for every handle.
extern uint8_t* g_iptrtab[kPtrTabLen];
extern uint8_t* g_lptrtab[kPtrTabLen];

inline uint8_t* node_bytes(NODEIMAGE* node) { return reinterpret_cast<uint8_t*>(node); }
inline const uint8_t* node_bytes(const NODEIMAGE* node) {
    return reinterpret_cast<const uint8_t*>(node);
}

// memmove of the short runs of an entry (its key, its data): up to 64
// bytes without a call into the C library. Every byte is loaded before
// any is stored, so the runs may overlap.
inline void move_short(void* dst, const void* src, size_t n) {
    struct Chunk {
        uint64_t a, b;
    };
    auto* d = static_cast<unsigned char*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    auto load = [](const unsigned char* p, auto& v) { std::memcpy(&v, p, sizeof v); };
    auto store = [](unsigned char* p, const auto& v) { std::memcpy(p, &v, sizeof v); };
    if (n > 64) {
        std::memmove(d, s, n);
    } else if (n > 32) {
        Chunk w, x, y, z;
        load(s, w), load(s + 16, x), load(s + n - 32, y), load(s + n - 16, z);
        store(d, w), store(d + 16, x), store(d + n - 32, y), store(d + n - 16, z);
    } else if (n > 16) {
        Chunk w, x;
        load(s, w), load(s + n - 16, x);
        store(d, w), store(d + n - 16, x);
    } else if (n >= 8) {
        uint64_t w, x;
        load(s, w), load(s + n - 8, x);
        store(d, w), store(d + n - 8, x);
    } else if (n >= 4) {
        uint32_t w, x;
        load(s, w), load(s + n - 4, x);
        store(d, w), store(d + n - 4, x);
    } else if (n > 0) {
        const unsigned char w = s[0], x = s[n / 2], y = s[n - 1];
        d[0] = w, d[n / 2] = x, d[n - 1] = y;
    }
}

// Entry helpers. entlen 0 marks "no entry" (the zero tail of a node).
inline bool entry_absent(const uint8_t* e) { return e == nullptr || e[kEntLen] == 0; }
inline int entry_size(const uint8_t* e) { return e[kEntLen] + 1; }
inline uint8_t entry_keynum(const uint8_t* e) { return e[kEntKeynum]; }
inline uint8_t entry_dbyte(const uint8_t* e) { return e[kEntDbyte]; }
inline uint8_t* entry_key(uint8_t* e) { return e + kEntKey; }
inline const uint8_t* entry_key(const uint8_t* e) { return e + kEntKey; }
inline int32_t entry_rcval(const uint8_t* e, const uint8_t* byteorder) {
    return load32(e + kEntRcval, byteorder);
}


// Byte after the entry's key (keylen by the entry's own key number); the
// entry itself when it is absent.
const uint8_t* data_ptr(const IDXFILE* handle, const uint8_t* entry);
inline uint8_t* data_ptr(const IDXFILE* handle, uint8_t* entry) {
    return const_cast<uint8_t*>(data_ptr(handle, static_cast<const uint8_t*>(entry)));
}

// Child number of an interior entry, native order; -1 for none.
int32_t child_ptr(const IDXFILE* handle, const uint8_t* entry);

// Entry number index of a node; null for -1, for nentries and for any
// index whose walk leaves the node buffer. The node must lie in a NODEBUF.
uint8_t* entry_at(NODEIMAGE* node, int index);

// Data bytes of a leaf entry, keylen measured with the handle's reqkeynum.
// Negative when the entry is damaged (its key is longer than the entry).
int data_len(const IDXFILE* handle, const uint8_t* entry);

}  // namespace nol
