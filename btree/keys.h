// Key types: layout, length, order, copy and next greater value of a key,
// the order of node entries, and building entries.
//
// Only type & 31 counts. Types without a layout (6, 7, 9..15, 21..31)
// have length 0, copy nothing, have no next value, and compare equal while
// marking the handle so the caller learns of it.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <cstring>

#include "btree/node.h"

namespace nol {

inline constexpr unsigned kTypeMask = 31;
inline constexpr unsigned kNoLayout = 31;    // stands for any type without layout
inline constexpr int kMaxStringMeasure = 255;  // bytes looked at before the NUL

inline bool is_counted_type(unsigned t) { return t == KT_COUNTED || (t >= 16 && t <= 20); }

// Key type of a key number; a key number outside 0..31 (a damaged entry)
// has no layout rather than reading past the table.
inline unsigned key_type(const IDXFILE* handle, int keynum) {
    if (keynum < 0 || keynum >= 32) return kNoLayout;
    return handle->keytype[keynum] & kTypeMask;
}
// Segment list of a key number, or null.
const SEGDESC* key_segs(const IDXFILE* handle, int keynum);

// Length of the value under type; 0 for null and for types without layout.
// A string is measured at most 255 bytes before its NUL (length <= 256).
int key_len(unsigned type, const void* key);
inline int key_len(const IDXFILE* handle, int keynum, const void* key) {
    return key_len(key_type(handle, keynum), key);
}

// Length of a key whose bytes end `avail` (>= 0) bytes after its start,
// under type t or keynum's type (0 for a type without layout); -1 when its measure
// runs past those bytes.
inline int type_len_within(unsigned t, const uint8_t* key, int avail) {
    int len;
    switch (t) {
    case KT_STRING:
    case KT_ISTRING: {
        const void* nul = std::memchr(key, 0, static_cast<size_t>(avail));
        return nul == nullptr ? -1 : static_cast<int>(static_cast<const uint8_t*>(nul) - key) + 1;
    }
    case KT_SHORT:
    case KT_SHORT2:
        len = 2;
        break;
    case KT_LONG:
        len = 4;
        break;
    default:
        if (t != KT_SEGMENTED && !is_counted_type(t)) return 0;
        if (avail < 1) return -1;
        len = key[0] + 1;
        break;
    }
    return len <= avail ? len : -1;
}
inline int key_len_within(const IDXFILE* handle, int keynum, const uint8_t* key, int avail) {
    return type_len_within(key_type(handle, keynum), key, avail);
}

// -1, 0 or 1 as a sorts before, with or after b. A null value counts as the
// empty value of the type.
int key_cmp(IDXFILE* handle, int keynum, unsigned type, const void* a, const void* b);

// key_cmp of two counted values (a length byte, then that many bytes).
int cmp_counted(const uint8_t* a, const uint8_t* b);

// Whether key_cmp under keynum's type leaves the handle alone: false for a
// type without layout, or a segmented type with a segment of one.
bool key_cmp_quiet(const IDXFILE* handle, int keynum);

// Copies the value under keytype[keynum]; a null src gives the empty value.
void key_copy(const IDXFILE* handle, int keynum, void* dest, const void* src);

// Replaces the value by the smallest one of type that sorts after it; the
// buffer needs room for one more byte.
void key_incr(const IDXFILE* handle, int keynum, unsigned type, void* key);
void key_incr_custom(const IDXFILE* handle, int keynum, void* key);

// Entry order: key number, key, rcval (signed), dbyte & 127. Returns -1, 0
// or 1 as the entry sorts before, with or after the target; sets lastcmp
// and lastkeycmp. rcval is native.
int key_test(IDXFILE* handle, const uint8_t* entry, int keynum, const void* key,
             int32_t rcval, int dbyte);
// The part of key_test after the keys compared keycmp (-1, 0, 1), for an
// entry of the target's key number. Inline: every probe of a search ends
// here.
inline int key_test_rest(IDXFILE* handle, const uint8_t* entry, int keycmp, int32_t rcval,
                         int dbyte) {
    handle->lastkeycmp = static_cast<int16_t>(keycmp);
    int r = keycmp;
    if (r == 0) {
        const int32_t er = entry_rcval(entry, handle->byteorder);
        r = er < rcval ? -1 : er > rcval;
    }
    if (r == 0) {
        const int d = piece_of(entry_dbyte(entry)) - piece_of(dbyte);
        r = (d > 0) - (d < 0);
    }
    handle->lastcmp = static_cast<int16_t>(r);
    return r;
}

void build_leaf(const IDXFILE* handle, uint8_t* out, int keynum, const void* key,
                int32_t rcval, int dbyte, const void* data, int datalen,
                const uint8_t* byteorder);
// Returns the new entry's entlen, or 0 (nothing built) when the entry's
// key does not end inside it.
int build_interior(const IDXFILE* handle, const uint8_t* entry, int32_t child, uint8_t* out,
                   const uint8_t* byteorder);

// The common start of move_data: record value, data byte, and the key and
// data bytes, which lie together after the header fields, copied into
// curkeybuf. An entry too short to hold its header copies nothing. The
// bytes copied.
inline int copy_entry(const uint8_t* entry, IDXFILE* handle) {
    handle->reqrcval = entry_rcval(entry, handle->byteorder);
    handle->reqdbyte = entry_dbyte(entry);
    int stored = entry[kEntLen] > kEntryHeader ? entry[kEntLen] - kEntryHeader : 0;
    move_short(handle->curkeybuf, entry_key(entry), static_cast<size_t>(stored));
    return stored;
}

// The data part of the bytes copied.
inline void point_at_data(IDXFILE* handle, int stored, int datalen) {
    if (datalen > 0) {
        handle->reqdatalen = static_cast<int16_t>(datalen);
        handle->reqdata = handle->curkeybuf + (stored - datalen);
    } else {
        handle->reqdatalen = 0;
        handle->reqdata = nullptr;
    }
}

// Makes a leaf entry the handle's current entry (curkeybuf, reqrcval,
// reqdbyte, reqdatalen, reqdata). An absent entry changes nothing.
void move_data(const uint8_t* entry, IDXFILE* handle);
// The same for an entry whose key under reqkeynum's type is known to be
// keylen bytes that end inside it.
inline void move_data(const uint8_t* entry, IDXFILE* handle, int keylen) {
    const int stored = copy_entry(entry, handle);
    point_at_data(handle, stored, entry[kEntLen] - kEntryHeader - keylen);
}

}  // namespace nol
