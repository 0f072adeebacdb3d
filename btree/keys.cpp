// Key types and the entry order.
#include "btree/keys.h"

#include <algorithm>
#include <cstring>

#include "btree/node.h"
#include "storage/byteorder.h"
#include "storage/library.h"

namespace nol {

namespace {

// Stands in for a null value: the empty value of every type.
constexpr uint8_t kEmptyValue[8] = {};

// Room for any value's measure: 255 string bytes and a NUL, or a length
// byte and 255 bytes.
constexpr int kMeasureRoom = kMaxStringMeasure + 2;

// Walking a segment list for the next value stops after this many entries.
constexpr int kMaxSegWalk = 242;

const uint8_t* bytes(const void* p) { return p ? static_cast<const uint8_t*>(p) : kEmptyValue; }

bool has_layout(unsigned t) {
    return t <= KT_LONG || t == KT_SEGMENTED || is_counted_type(t);
}

int str_measure(const uint8_t* p) {
    return static_cast<int>(strnlen(reinterpret_cast<const char*>(p), kMaxStringMeasure));
}

int sign(long v) { return (v > 0) - (v < 0); }

int cmp_bytes(const uint8_t* a, int la, const uint8_t* b, int lb, bool fold) {
    int n = std::min(la, lb);
    if (!fold) {
        int c = n > 0 ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
        return c != 0 ? sign(c) : sign(la - lb);
    }
    for (int i = 0; i < n; ++i) {
        unsigned ca = a[i], cb = b[i];
        if (fold) {
            if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
            if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
        }
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return sign(la - lb);
}

template <class T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The caller compared under a type that has no layout: it goes on with the
// values as equal, and the handle tells it happened.
void mark_no_layout(IDXFILE* handle, int keynum) {
    handle->status = -1;
    handle->pendstatus = 1;
    handle->reqkeynum = static_cast<int16_t>(keynum);
}

// A segment of type 8 would walk its own list again without end, so it is
// taken as a type without layout.
unsigned seg_type(const SEGDESC& s) {
    unsigned t = s.sg_type & kTypeMask;
    return t == KT_SEGMENTED ? kNoLayout : t;
}

// Order and next value of a type other than 8.
int cmp_flat(IDXFILE* handle, int keynum, unsigned t, const uint8_t* a, const uint8_t* b) {
    switch (t) {
    case KT_STRING:
        // The same order as measuring both and comparing bytes, in one pass.
        return sign(std::strncmp(reinterpret_cast<const char*>(a),
                                 reinterpret_cast<const char*>(b), kMaxStringMeasure));
    case KT_ISTRING:
        return cmp_bytes(a, str_measure(a), b, str_measure(b), true);
    case KT_SHORT:
    case KT_SHORT2:
        return sign(load<int16_t>(a) - load<int16_t>(b));
    case KT_LONG: {
        int32_t va = load<int32_t>(a), vb = load<int32_t>(b);
        return va < vb ? -1 : va > vb;
    }
    default:
        if (is_counted_type(t)) return cmp_counted(a, b);
        mark_no_layout(handle, keynum);
        return 0;
    }
}

void incr_flat(unsigned t, uint8_t* p) {
    switch (t) {
    case KT_STRING:
    case KT_ISTRING: {
        int n = str_measure(p);
        p[n] = 1;
        p[n + 1] = 0;
        return;
    }
    case KT_SHORT:
    case KT_SHORT2: {
        int16_t v = load<int16_t>(p);
        if (v != INT16_MAX) ++v;
        std::memcpy(p, &v, sizeof v);
        return;
    }
    case KT_LONG: {
        int32_t v = load<int32_t>(p);
        if (v != INT32_MAX) ++v;
        std::memcpy(p, &v, sizeof v);
        return;
    }
    default:
        // A length byte of 255 has no room to grow; wrapping it to 0 would
        // give the smallest value instead of a greater one.
        if (is_counted_type(t) && p[0] != 255) {
            p[p[0] + 1] = 0;
            ++p[0];
        }
        return;
    }
}

// Segment by segment; a value that holds only its first segments equals
// every value that begins with them. Checking the lengths before each
// segment keeps an empty value from being compared by the bytes after it.
// A segment that runs past its value's length (a damaged value) is
// compared from a copy of the bytes left, zero-filled, and ends the value.
int cmp_segmented(IDXFILE* handle, int keynum, const SEGDESC* segs, const uint8_t* a,
                  const uint8_t* b) {
    int la = a[0], lb = b[0];
    const uint8_t* pa = a + 1;
    const uint8_t* pb = b + 1;
    for (const SEGDESC* s = segs; s->sg_type != KR_SEGEND && la > 0 && lb > 0; ++s) {
        unsigned t = seg_type(*s);
        int na = type_len_within(t, pa, la), nb = type_len_within(t, pb, lb);
        uint8_t ca[kMeasureRoom] = {}, cb[kMeasureRoom] = {};
        const bool cut = na < 0 || nb < 0;
        if (cut) {
            std::memcpy(ca, pa, static_cast<size_t>(la));
            std::memcpy(cb, pb, static_cast<size_t>(lb));
        }
        int c = cut ? cmp_flat(handle, keynum, t, ca, cb) : cmp_flat(handle, keynum, t, pa, pb);
        if (c != 0) return s->sg_desc ? -c : c;
        if (cut) return 0;
        pa += na;
        pb += nb;
        la -= na;
        lb -= nb;
    }
    return 0;
}

// Steps the last segment; the length byte stays as it is. A value that
// ends before its last segment (a partial search value) is left alone
// rather than written past its end.
void incr_segmented(const SEGDESC* segs, uint8_t* key) {
    if (segs[0].sg_type == KR_SEGEND) return;
    int len = key[0];
    int off = 0;
    int i = 0;
    for (;;) {
        if (off >= len) return;
        if (i + 1 >= kMaxSegWalk || segs[i + 1].sg_type == KR_SEGEND) break;
        off += key_len(seg_type(segs[i]), key + 1 + off);
        ++i;
    }
    incr_flat(seg_type(segs[i]), key + 1 + off);
}

}  // namespace

int cmp_counted(const uint8_t* a, const uint8_t* b) {
    return cmp_bytes(a + 1, a[0], b + 1, b[0], false);
}

const SEGDESC* key_segs(const IDXFILE* handle, int keynum) {
    if (keynum < 0 || keynum >= 32) return nullptr;
    return handle->keysegs[keynum];
}

int key_len(unsigned type, const void* key) {
    if (key == nullptr) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(key);
    unsigned t = type & kTypeMask;
    switch (t) {
    case KT_STRING:
    case KT_ISTRING:
        return str_measure(p) + 1;
    case KT_SHORT:
    case KT_SHORT2:
        return 2;
    case KT_LONG:
        return 4;
    case KT_SEGMENTED:
        return p[0] + 1;
    default:
        return is_counted_type(t) ? p[0] + 1 : 0;
    }
}

int key_cmp(IDXFILE* handle, int keynum, unsigned type, const void* a, const void* b) {
    unsigned t = type & kTypeMask;
    const uint8_t* pa = bytes(a);
    const uint8_t* pb = bytes(b);
    if (t != KT_SEGMENTED) return cmp_flat(handle, keynum, t, pa, pb);
    // Without a segment list the value is still a length and its bytes.
    const SEGDESC* segs = key_segs(handle, keynum);
    if (segs == nullptr) return cmp_flat(handle, keynum, KT_COUNTED, pa, pb);
    return cmp_segmented(handle, keynum, segs, pa, pb);
}

bool key_cmp_quiet(const IDXFILE* handle, int keynum) {
    const unsigned t = key_type(handle, keynum);
    if (t != KT_SEGMENTED) return has_layout(t);
    const SEGDESC* segs = key_segs(handle, keynum);
    if (segs == nullptr) return true;
    for (int i = 0; i < kMaxSegWalk; ++i) {
        if (segs[i].sg_type == KR_SEGEND) return true;
        if (!has_layout(seg_type(segs[i]))) return false;
    }
    return false;
}

void key_copy(const IDXFILE* handle, int keynum, void* dest, const void* src) {
    unsigned t = key_type(handle, keynum);
    if (!has_layout(t)) return;
    if (src == nullptr) {
        std::memset(dest, 0, t == KT_LONG ? 4 : (t == KT_SHORT || t == KT_SHORT2) ? 2 : 1);
        return;
    }
    std::memmove(dest, src, key_len(t, src));
}

void key_incr(const IDXFILE* handle, int keynum, unsigned type, void* key) {
    if (key == nullptr) return;
    uint8_t* p = static_cast<uint8_t*>(key);
    unsigned t = type & kTypeMask;
    if (t != KT_SEGMENTED) return incr_flat(t, p);
    const SEGDESC* segs = key_segs(handle, keynum);
    if (segs == nullptr) return incr_flat(KT_COUNTED, p);
    incr_segmented(segs, p);
}

void key_incr_custom(const IDXFILE* handle, int keynum, void* key) {
    unsigned t = key_type(handle, keynum);
    if (key != nullptr && t >= 16 && t <= 20) incr_flat(t, static_cast<uint8_t*>(key));
}

int key_test(IDXFILE* handle, const uint8_t* entry, int keynum, const void* key, int32_t rcval,
             int dbyte) {
    unsigned want = static_cast<uint16_t>(keynum);
    if (entry == nullptr || entry_keynum(entry) != want) {
        int r = (entry != nullptr && entry_keynum(entry) > want) ? 1 : -1;
        handle->lastkeycmp = handle->lastcmp = static_cast<int16_t>(r);
        return r;
    }
    int c;
    switch (handle->srchmode) {
    case 0: {
        const uint8_t* ekey = entry_absent(entry) ? entry : entry_key(entry);
        c = key_cmp(handle, keynum, key_type(handle, keynum), ekey, key);
        break;
    }
    case -1:
        c = 1;
        break;
    case 1:
        c = -1;
        break;
    default:
        c = 0;
        break;
    }
    return key_test_rest(handle, entry, c, rcval, dbyte);
}

void build_leaf(const IDXFILE* handle, uint8_t* out, int keynum, const void* key, int32_t rcval,
                int dbyte, const void* data, int datalen, const uint8_t* byteorder) {
    int keylen = key_len(handle, keynum, key);
    out[kEntLen] = static_cast<uint8_t>(keylen + datalen + kEntryHeader);
    out[kEntKeynum] = static_cast<uint8_t>(keynum);
    out[kEntDbyte] = static_cast<uint8_t>(dbyte);
    store32(out + kEntRcval, rcval, byteorder);
    if (keylen > 0) std::memmove(out + kEntKey, key, keylen);
    if (datalen > 0) std::memmove(out + kEntKey + keylen, data, datalen);
}

int build_interior(const IDXFILE* handle, const uint8_t* entry, int32_t child, uint8_t* out,
                   const uint8_t* byteorder) {
    // The key is measured within its entry: a length byte from a damaged
    // node must not carry the copy past the entry, nor the new entry past
    // the 255 bytes its length byte can tell.
    int keylen = key_len_within(handle, entry_keynum(entry), entry_key(entry),
                                std::max(entry[kEntLen] - 6, 0));
    if (keylen < 0 || keylen + 10 >= kEntryMax) return 0;
    // keynum, dbyte, rcval (already in file order) and the key.
    std::memmove(out + kEntKeynum, entry + kEntKeynum, kEntKey - kEntKeynum + keylen);
    store32(out + kEntKey + keylen, child, byteorder);
    int entlen = keylen + kInteriorHeader;
    out[kEntLen] = static_cast<uint8_t>(entlen);
    return entlen;
}

void move_data(const uint8_t* entry, IDXFILE* handle) {
    if (entry_absent(entry)) return;
    const int stored = copy_entry(entry, handle);
    point_at_data(handle, stored, data_len(handle, entry));
}

}  // namespace nol

extern "C" {

int16_t _KRKEYLEN(uint8_t type, const void* key) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::key_len(type, key));
}

int16_t KRKEYLEN(const IDXFILE* handle, int16_t keynum, const void* key) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::key_len(handle, keynum, key));
}

int16_t KRKEYCMP(IDXFILE* handle, int16_t keynum, uint8_t type, const void* a, const void* b) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::key_cmp(handle, keynum, type, a, b));
}

void KRKEYCPY(const IDXFILE* handle, int16_t keynum, void* dest, const void* src) {
    NOL_API_GUARD;
    nol::key_copy(handle, keynum, dest, src);
}

void INCRKEYVAL(IDXFILE* handle, int16_t keynum, uint8_t type, void* key) {
    NOL_API_GUARD;
    nol::key_incr(handle, keynum, type, key);
}

void CUSTINCRKEYVAL(IDXFILE* handle, int16_t keynum, void* key) {
    NOL_API_GUARD;
    nol::key_incr_custom(handle, keynum, key);
}

int16_t KRKEYTEST(IDXFILE* handle, const uint8_t* entry, int16_t keynum, const void* key,
                  int32_t rcval, int16_t dbyte) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::key_test(handle, entry, keynum, key, rcval, dbyte));
}

void BLDLKEY(const IDXFILE* handle, uint8_t* out, int16_t keynum, const void* key, int32_t rcval,
             int16_t dbyte, const void* data, int16_t datalen, const uint8_t* byteorder) {
    NOL_API_GUARD;
    nol::build_leaf(handle, out, keynum, key, rcval, dbyte, data, datalen, byteorder);
}

int16_t BLDIKEY(const IDXFILE* handle, const uint8_t* entry, int32_t child, uint8_t* out,
                const uint8_t* byteorder) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::build_interior(handle, entry, child, out, byteorder));
}

void CMOVEDATA(const uint8_t* entry, IDXFILE* handle) {
    NOL_API_GUARD;
    nol::move_data(entry, handle);
}

}  // extern "C"
