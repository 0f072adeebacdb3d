// Field lists: the letters of an entry, the list checks, the list
// signature and the image checksum.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

inline constexpr char kFieldEnd = 'E';
inline constexpr char kNoKey = 'N';      // fl_keytype of a field without key
inline constexpr char kStringKey = 'S';  // a string key: counts as key type 0
inline constexpr char kAnyKey = 'E';     // a key type not compared with the file's
inline constexpr char kDupKey = 'D';
inline constexpr int kMaxFieldLen = 31232;
inline constexpr int kMaxFieldKey = KR_MAXKEYNUM;  // fl_keynum 0..25

inline bool is_end(const FIELDDESC& e) { return e.fl_type == kFieldEnd; }
inline bool is_keyed(const FIELDDESC& e) { return e.fl_keytype != kNoKey; }
inline uint8_t key_type_byte(const FIELDDESC& e) { return static_cast<uint8_t>(e.fl_keytype); }
// Key types 2 and 16..20 hold a length byte and that many bytes.
inline bool counted_key(const FIELDDESC& e) {
    const uint8_t t = key_type_byte(e);
    return t == KT_COUNTED || (t >= 16 && t <= 20);
}
inline bool segmented_key(const FIELDDESC& e) { return key_type_byte(e) == KT_SEGMENTED; }

// CHECKDLIST and CHKSUMDATA: s = (s + signed byte) * 2 over the bytes, in
// 16 bits. Stored images carry values made by exactly this rule.
int16_t list_signature(const FIELDDESC* list);
int16_t image_checksum(const uint8_t* image, int length);

bool field_type_ok(char type);
bool key_type_fits(const IDXFILE* handle, int keynum, char keytype);
bool dup_flag_ok(char dup);
bool field_len_ok(int length);
bool field_keynum_ok(int keynum);

// CHKRWDLIST and CHKRDLIST: the first fault of the list, entry by entry.
int16_t check_write_list(const IDXFILE* handle, const FIELDDESC* list);
int16_t check_read_list(const IDXFILE* handle, const FIELDDESC* list);

// Entries before the E entry.
int field_count(const FIELDDESC* list);
// NULLDLIST: clears the H, I, L and S variables; the entry count.
int clear_fields(const FIELDDESC* list);

}  // namespace nol
