// Field lists: the checks the data calls run before they work, the list
// signature that ties a stored record to its list, and the checksum.
#include "records/fieldlist.h"

#include <algorithm>
#include <cstring>

#include "storage/library.h"

namespace nol {
namespace {

// Walks field lists entry by entry up to the E entry; no count is passed, so every list has to end
// in one. check_list does the work for both list checks and stops at the first rule an entry
// breaks, using the same small tests that the C calls expose as 0 or -1. The signature and the
// checksum share fold, and image.cpp writes both into an image and compares them before taking it
// apart, so they must keep giving the same values for images already stored.
constexpr int16_t kNoFit = -1;

// The rule of the signature and the checksum: every byte signed, then a
// doubling, all in 16 bits.
uint16_t fold(uint16_t s, uint8_t b) {
    // The sum wraps at 16 bits: from 0, byte 0x80 counts as -128, and doubling gives -256, kept as
    // 0xFF00.
    return static_cast<uint16_t>((s + static_cast<int8_t>(b)) * 2);
}

// An S variable's string, terminator included, fits fl_len bytes. Only
// fl_len bytes of the variable are looked at.
bool string_fits(const FIELDDESC& e) {
    if (e.fl_value == nullptr) return e.fl_len >= 1;
    // check_list has already refused a negative fl_len, which would become a huge size here. With
    // fl_len 5, "abcd" gives 4 and fits, while "abcde" gives 5 and does not.
    const size_t room = static_cast<size_t>(e.fl_len);
    return strnlen(static_cast<const char*>(e.fl_value), room) < room;
}

int16_t check_list(const IDXFILE* h, const FIELDDESC* list, bool writing) {
    for (const FIELDDESC* e = list; !is_end(*e); ++e) {
        if (!field_type_ok(e->fl_type)) return KR_FIELDTYPE;
        if (!key_type_fits(h, e->fl_keynum, e->fl_keytype)) return KR_FIELDKEYTYPE;
        if (!dup_flag_ok(e->fl_dup)) return KR_FIELDDUP;
        if (writing) {
            if (!field_len_ok(e->fl_len)) return KR_FIELDLEN;
            if (e->fl_type == 'S' && !string_fits(*e)) return KR_KEYTOOLONG;
        }
        // Fields without a key need a number in range too, because key_type_fits passes them
        // before it looks at the number.
        if (!field_keynum_ok(e->fl_keynum)) return KR_KEYNUMRANGE;
    }
    return 0;
}

}  // namespace

int16_t list_signature(const FIELDDESC* list) {
    uint16_t s = 0;
    for (const FIELDDESC* e = list; !is_end(*e); ++e) {
        // Lengths and variables stay out, so they can change without changing the signature.
        s = fold(s, static_cast<uint8_t>(e->fl_type));
        s = fold(s, static_cast<uint8_t>(e->fl_keytype));
        s = fold(s, static_cast<uint8_t>(e->fl_dup));
        s = fold(s, e->fl_keynum);
    }
    return static_cast<int16_t>(s);
}

int16_t image_checksum(const uint8_t* image, int length) {
    // Each fold doubles the sum modulo 2^16, so a byte followed by 16 or
    // more others adds nothing: only the last 16 bytes are folded.
    constexpr int kBytesThatCount = 16;
    uint16_t s = 0;
    // Bytes 0 to 3 are left out whatever the length: 12 bytes fold 4 to 11, and 40 bytes fold 24
    // to 39.
    for (int i = std::max(4, length - kBytesThatCount); i < length; ++i) s = fold(s, image[i]);
    return static_cast<int16_t>(s);
}

// strchr also finds the terminator, so a zero type needs its own test.
bool field_type_ok(char type) { return std::strchr("BEHILSX", type) != nullptr && type != 0; }

bool key_type_fits(const IDXFILE* h, int keynum, char keytype) {
    if (keytype == kNoKey || keytype == kAnyKey) return true;
    if (keynum < 0 || keynum >= static_cast<int>(sizeof h->keytype)) return false;
    const uint8_t t = h->keytype[keynum];
    const auto k = static_cast<uint8_t>(keytype);
    return k == t || (keytype == kStringKey && t == 0);
}

bool dup_flag_ok(char dup) { return dup == 'D' || dup == 'U' || dup == 'N'; }
bool field_len_ok(int length) { return length >= 0 && length <= kMaxFieldLen; }
bool field_keynum_ok(int keynum) { return keynum >= 0 && keynum <= kMaxFieldKey; }

int16_t check_write_list(const IDXFILE* h, const FIELDDESC* list) { return check_list(h, list, true); }
int16_t check_read_list(const IDXFILE* h, const FIELDDESC* list) { return check_list(h, list, false); }

int field_count(const FIELDDESC* list) {
    int n = 0;
    while (!is_end(list[n])) ++n;
    return n;
}

int clear_fields(const FIELDDESC* list) {
    int n = 0;
    for (; !is_end(list[n]); ++n) {
        const FIELDDESC& e = list[n];
        // A null variable is skipped yet still counted, since put_image uses the result as the
        // number of list entries.
        if (e.fl_value == nullptr) continue;
        switch (e.fl_type) {
        case 'H':
        case 'I':
            std::memset(e.fl_value, 0, sizeof(int16_t));
            break;
        case 'L':
            std::memset(e.fl_value, 0, sizeof(int32_t));
            break;
        case 'S':
            *static_cast<char*>(e.fl_value) = 0;
            break;
        default:
            break;
        }
    }
    return n;
}

}  // namespace nol

extern "C" {

int16_t CHECKDLIST(const FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::list_signature(list);
}

int16_t CHKSUMDATA(const void* image, int16_t length) {
    NOL_API_GUARD;
    return nol::image_checksum(static_cast<const uint8_t*>(image), length);
}

int16_t CHKRWDLIST(IDXFILE* handle, const FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::check_write_list(handle, list);
}

int16_t CHKRDLIST(IDXFILE* handle, const FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::check_read_list(handle, list);
}

// Reads only its argument, unlike CHKKTYPE, which reads the handle and takes the guard.
int16_t CHKFTYPE(char type) { return nol::field_type_ok(type) ? 0 : nol::kNoFit; }

int16_t CHKKTYPE(IDXFILE* handle, int16_t keynum, char keytype) {
    NOL_API_GUARD;
    return nol::key_type_fits(handle, keynum, keytype) ? 0 : nol::kNoFit;
}

int16_t CHKDFLAG(char dup) { return nol::dup_flag_ok(dup) ? 0 : nol::kNoFit; }
int16_t CHKFLEN(int16_t length) { return nol::field_len_ok(length) ? 0 : nol::kNoFit; }
int16_t CHKFINDEX(int16_t keynum) { return nol::field_keynum_ok(keynum) ? 0 : nol::kNoFit; }

int16_t NULLDLIST(const FIELDDESC* list) {
    NOL_API_GUARD;
    return static_cast<int16_t>(nol::clear_fields(list));
}

}  // extern "C"
