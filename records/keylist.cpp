// Keys built from fields and segments of fields, and the key lists that
// keep a record's keys in step with the record: all added, all deleted,
// or exactly the changed ones replaced, with the work undone when a step
// fails.
//
// The form of a field's key: key type 8 (and every X field) the
// segmented key of its key number; a B field under a counted key type a
// length byte and the bytes; a B field under any other key type its
// stored item from the length word on; every other field its value (a
// string with its terminator).
#include "records/keylist.h"

#include <algorithm>
#include <climits>

#include "btree/keys.h"
#include "index/keycalls.h"
#include "records/fieldlist.h"
#include "storage/library.h"

namespace nol {
namespace {

constexpr int kAllFields = INT_MAX;

// Where a key is built for: an add refuses what cannot be a key, the old
// side of a delete or change cuts it as the add would have refused it,
// and keys from the variables are handed to the program, so they never
// pass 242 bytes.
enum class Side { Add, Stored, Variables };

bool counted_segment(int t) { return t == KT_COUNTED || (t >= 16 && t <= 20); }

// The value of field `f` for a segment: its variable, or its image item
// (none when the image left the field out).
bool segment_value(const FIELDDESC* list, int f, const KeySource& src, FieldValue* v) {
    if (src.image == nullptr) {
        *v = variable_value(list[f]);
        return true;
    }
    ImageItems items(src.image, src.length, list, f + 1);
    while (items.next())
        if (items.field() == f) {
            *v = item_value(items.item(), items.entry());
            return true;
        }
    return false;
}

void put(KeyBuf* key, const void* bytes, int n) {
    if (n > 0) std::memcpy(key->bytes + key->len, bytes, static_cast<size_t>(n));
    key->len += n;
}
void put_byte(KeyBuf* key, int b) { key->bytes[key->len++] = static_cast<uint8_t>(b); }

// The key of field n whose value is v.
int16_t field_key(IDXFILE* h, const FIELDDESC* list, int count, int n, const FieldValue& v,
                  const KeySource& src, Side side, KeyBuf* key) {
    const FIELDDESC& e = list[n];
    if (segmented_key(e) || e.fl_type == 'X') return segment_key(h, list, count, n, src, key);
    switch (e.fl_type) {
    case 'B': {
        int len = v.len;
        if (len > kMaxKeyBody) {
            if (side == Side::Variables || (side == Side::Add && counted_key(e)))
                return KR_KEYTOOLONG;
            len = kMaxKeyBody;
        }
        if (counted_key(e) || (side == Side::Variables && !is_keyed(e))) {
            put_byte(key, len);
            put(key, v.data(), len);
        } else {
            uint8_t word[2];
            put_le16(word, static_cast<uint16_t>(v.len));
            put(key, word, 2);
            put(key, v.data(), std::min(len, kMaxRecordKey - 2));
        }
        return 0;
    }
    case 'H':
    case 'I':
    case 'L':
        put(key, v.data(), v.len);
        return 0;
    case 'S':
        // Longer strings are no key: the index refuses the add, and the
        // program's key buffer holds 242 bytes.
        if (side == Side::Variables && v.len > kMaxKeyBody) return KR_KEYTOOLONG;
        put(key, v.data(), std::min(v.len, kMaxRecordKey));
        if (key->len < kMaxRecordKey) put_byte(key, 0);
        return 0;
    default:
        return KR_NOKEYFIELD;
    }
}

int16_t image_key(IDXFILE* h, const FIELDDESC* list, int count, const ImageItems& item,
                  const KeySource& src, Side side, KeyBuf* key) {
    int16_t rc = field_key(h, list, count, item.field(), item_value(item.item(), item.entry()),
                           src, side, key);
    // A value the index measures longer than any key was never added.
    if (rc == 0 && side == Side::Stored &&
        key_len(h, item.entry().fl_keynum, key->bytes) > kMaxRecordKey)
        return KR_NOKEYFIELD;
    return rc;
}

int16_t add_key(IDXFILE* h, const FIELDDESC& e, const KeyBuf& key, int32_t recno) {
    return e.fl_dup == kDupKey ? key_dup_add(h, e.fl_keynum, key.bytes, recno, nullptr, 0)
                               : key_unique_add(h, e.fl_keynum, key.bytes, recno, nullptr, 0);
}

int16_t delete_key(IDXFILE* h, const FIELDDESC& e, const KeyBuf& key, int32_t recno) {
    return key_delete(h, e.fl_keynum, key.bytes, recno);
}

bool same_key(IDXFILE* h, const FIELDDESC& e, const KeyBuf& a, const KeyBuf& b) {
    return key_cmp(h, e.fl_keynum, key_type(h, e.fl_keynum), a.bytes, b.bytes) == 0;
}

}  // namespace

int16_t segment_key(IDXFILE* h, const FIELDDESC* list, int count, int n, const KeySource& src,
                    KeyBuf* key) {
    // Files whose key numbers were described without segment lists cannot
    // build such a key.
    const SEGDESC* seg = key_segs(h, list[n].fl_keynum);
    if (seg == nullptr) return KR_SEGLIST;
    key->len = 1;
    int sum = 0;
    for (; seg->sg_type != KR_SEGEND; ++seg) {
        const int t = seg->sg_type;
        const int f = seg->sg_field;
        if (f < 0 || f >= count) return KR_SEGLIST;
        const int m = seg->sg_maxlen != 0 ? seg->sg_maxlen : kMaxRecordKey;
        FieldValue v;
        const bool present = segment_value(list, f, src, &v);
        int c;
        if (t == 0 || t == 1) {
            const int len = present && v.data() != nullptr
                                ? static_cast<int>(strnlen(reinterpret_cast<const char*>(v.data()),
                                                           static_cast<size_t>(v.len)))
                                : 0;
            c = std::min(len, m) + 1;
            if (sum + c >= kMaxRecordKey) return KR_KEYTOOLONG;
            put(key, v.data(), c - 1);
            put_byte(key, 0);
        } else if (counted_segment(t)) {
            const int k = present ? std::min(v.len, m) : 0;
            c = k + 1;
            if (sum + c >= kMaxRecordKey) return KR_KEYTOOLONG;
            put_byte(key, k);
            put(key, v.data(), k);
        } else if (t >= 3 && t <= 5) {
            c = t == 5 ? 4 : 2;
            if (sum + c >= kMaxRecordKey) return KR_KEYTOOLONG;
            const int have = present ? std::min(v.len, c) : 0;
            put(key, v.data(), have);
            key->len += c - have;  // zero bytes: the room is zeroed
        } else {
            return KR_SEGLIST;
        }
        sum += c;
    }
    key->bytes[0] = static_cast<uint8_t>(sum);
    return 0;
}

int16_t variable_key(IDXFILE* h, const FIELDDESC* list, int count, int n, KeyBuf* key) {
    return field_key(h, list, count, n, variable_value(list[n]), KeySource{}, Side::Variables,
                     key);
}

namespace {

// Walks the keyed items of an image up to field `last` with the key each
// one has, built from the image. On the stored side a field whose key
// could never have been added is passed over. A failure to build a key,
// or one `visit` returns, ends the walk with it.
template <class Visit>
int16_t each_key(IDXFILE* h, const uint8_t* image, int length, const FIELDDESC* list, int last,
                 Side side, Visit visit) {
    const int count = field_count(list);
    const KeySource src{image, length};
    ImageItems items(image, length, list, count);
    while (items.next() && items.field() <= last) {
        const FIELDDESC& e = items.entry();
        if (!is_keyed(e)) continue;
        KeyBuf key;
        int16_t rc = image_key(h, list, count, items, src, side, &key);
        if (rc == KR_NOKEYFIELD && side == Side::Stored) continue;
        if (rc == 0) rc = visit(e, items.field(), key);
        if (rc != 0) return rc;
    }
    return items.broken() ? int16_t{KR_CHECKSUM} : int16_t{0};
}

}  // namespace

int16_t add_keys(IDXFILE* h, const uint8_t* image, int length, int32_t recno,
                 const FIELDDESC* list) {
    return each_key(h, image, length, list, kAllFields, Side::Add,
                    [&](const FIELDDESC& e, int, const KeyBuf& key) {
                        return add_key(h, e, key, recno);
                    });
}

int16_t delete_keys(IDXFILE* h, const uint8_t* image, int length, int32_t recno,
                    const FIELDDESC* list) {
    if (int16_t rc = check_image(h, image, length, list); rc != 0) return rc;
    return each_key(h, image, length, list, kAllFields, Side::Stored,
                    [&](const FIELDDESC& e, int, const KeyBuf& key) {
                        const int16_t rc = delete_key(h, e, key, recno);
                        return rc == KR_NOTFOUND ? int16_t{0} : rc;
                    });
}

int16_t restore_keys(IDXFILE* h, const uint8_t* image, int length, int32_t recno,
                     const FIELDDESC* list, int last) {
    // An image the delete refused lost no key, and is not to be walked.
    if (int16_t rc = check_image(h, image, length, list); rc != 0) return rc;
    int16_t result = 0;
    each_key(h, image, length, list, last, Side::Stored,
             [&](const FIELDDESC& e, int, const KeyBuf& key) {
                 if (int16_t rc = add_key(h, e, key, recno); rc != 0) result = rc;
                 return int16_t{0};
             });
    return result;
}

int16_t change_keys(IDXFILE* h, const uint8_t* old, int length, int32_t recno,
                    const FIELDDESC* list) {
    if (int16_t rc = check_image(h, old, length, list); rc != 0) return rc;
    const int count = field_count(list);
    int reached = -1;  // the field whose key is being changed
    const int16_t rc = each_key(
        h, old, length, list, kAllFields, Side::Stored,
        [&](const FIELDDESC& e, int n, const KeyBuf& was) {
            reached = n;
            KeyBuf now;
            int16_t step = variable_key(h, list, count, n, &now);
            if (step != 0) {
                reached = n - 1;
                return step;
            }
            if (same_key(h, e, was, now)) return int16_t{0};
            // A step that failed may have done its work all the same: the
            // undo covers this field too, and finds out what to put back.
            step = delete_key(h, e, was, recno);
            return step == 0 ? add_key(h, e, now, recno) : step;
        });
    // The failure that started the undo is the result, not the undo's.
    if (rc != 0) revert_keys(h, old, length, recno, list, reached);
    return rc;
}

int16_t revert_keys(IDXFILE* h, const uint8_t* old, int length, int32_t recno,
                    const FIELDDESC* list, int last) {
    const int count = field_count(list);
    int16_t result = 0;
    const int16_t rc = each_key(
        h, old, length, list, last, Side::Stored,
        [&](const FIELDDESC& e, int n, const KeyBuf& was) {
            KeyBuf now;
            if (int16_t step = variable_key(h, list, count, n, &now); step != 0) return step;
            if (same_key(h, e, was, now)) return int16_t{0};
            const int16_t step = delete_key(h, e, now, recno);
            result = step == 0 || step == KR_NOTFOUND ? add_key(h, e, was, recno) : step;
            return int16_t{0};
        });
    return rc != 0 ? rc : result;
}

int16_t set_key(IDXFILE* h, int keynum, const FIELDDESC* list, int n, void* key) {
    if (h->dlistcheck == 1) {
        if (int16_t rc = check_read_list(h, list); rc != 0) return rc;
    }
    const int count = field_count(list);
    if (n < 0) {
        n = 0;
        while (n < count && list[n].fl_keynum != keynum) ++n;
    }
    if (n >= count) return KR_NOKEYFIELD;
    KeyBuf k;
    if (int16_t rc = variable_key(h, list, count, n, &k); rc != 0) return rc;
    std::memcpy(key, k.bytes, static_cast<size_t>(k.len));
    return 0;
}

}  // namespace nol

extern "C" {

int16_t CRTSEGKEY(IDXFILE* handle, const void* image, const FIELDDESC* list, int16_t field,
                  void* key) {
    NOL_API_GUARD;
    const int count = nol::field_count(list);
    if (field < 0 || field >= count) return KR_NOKEYFIELD;
    nol::KeyBuf k;
    const nol::KeySource src{static_cast<const uint8_t*>(image), nol::image_bound(handle, image)};
    int16_t rc = nol::segment_key(handle, list, count, field, src, &k);
    if (rc == 0) std::memcpy(key, k.bytes, static_cast<size_t>(k.len));
    return rc;
}

int16_t BLDSEGKEY(IDXFILE* handle, const FIELDDESC* list, int16_t field, void* key) {
    NOL_API_GUARD;
    const int count = nol::field_count(list);
    if (field < 0 || field >= count) return KR_NOKEYFIELD;
    nol::KeyBuf k;
    int16_t rc = nol::segment_key(handle, list, count, field, nol::KeySource{}, &k);
    if (rc == 0) std::memcpy(key, k.bytes, static_cast<size_t>(k.len));
    return rc;
}

int16_t DSETKEY(IDXFILE* handle, int16_t keynum, const FIELDDESC* list, int16_t field, void* key) {
    NOL_API_GUARD;
    return nol::set_key(handle, keynum, list, field, key);
}

int16_t ADDKEYS(IDXFILE* handle, const void* image, int32_t recno, const FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::add_keys(handle, static_cast<const uint8_t*>(image), nol::image_bound(handle, image),
                         recno, list);
}

int16_t DELKEYLIST(IDXFILE* handle, const void* image, int32_t recno, const FIELDDESC* list,
                   int16_t length) {
    NOL_API_GUARD;
    return nol::delete_keys(handle, static_cast<const uint8_t*>(image), length, recno, list);
}

int16_t CHGKEYLIST(IDXFILE* handle, const void* old, int32_t recno, const FIELDDESC* list,
                   int16_t length) {
    NOL_API_GUARD;
    return nol::change_keys(handle, static_cast<const uint8_t*>(old), length, recno, list);
}

int16_t RVCHKEYLIST(IDXFILE* handle, const void* old, int32_t recno, const FIELDDESC* list,
                    int16_t last) {
    NOL_API_GUARD;
    return nol::revert_keys(handle, static_cast<const uint8_t*>(old),
                            nol::image_bound(handle, old), recno, list, last);
}

}  // extern "C"
