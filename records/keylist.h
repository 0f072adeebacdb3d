// The keys of a record: one per keyed field, under the field's key number
// with the record number as record value and no data. Keys are built from
// a stored image or from the program's variables; both give the same
// bytes for the same field value, so a key the add stored is always found
// and removed again.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "records/image.h"

namespace nol {

inline constexpr int kMaxRecordKey = 242;  // a key buffer's size
inline constexpr int kMaxKeyBody = 241;    // after a length byte

// A key being built, in zeroed room beyond what any key type measures, so
// that the index reads the same bytes whichever way it was built.
struct KeyBuf {
    uint8_t bytes[256] = {};
    int len = 0;  // bytes written
};

// The image a key is built from; a null image means the variables.
struct KeySource {
    const uint8_t* image = nullptr;
    int length = 0;
};

// CRTSEGKEY (image) or BLDSEGKEY (variables): the segmented key of field
// n's key number. 0, -26 or -37 (no segment list, a bad segment type, or a
// segment naming a field the list lacks).
int16_t segment_key(IDXFILE* handle, const FIELDDESC* list, int count, int n,
                    const KeySource& src, KeyBuf* key);

// The key of field n from the variables: DSETKEY without the list check.
int16_t variable_key(IDXFILE* handle, const FIELDDESC* list, int count, int n, KeyBuf* key);

// ADDKEYS: the first failure; the keys added before it stay.
int16_t add_keys(IDXFILE* handle, const uint8_t* image, int length, int32_t recno,
                 const FIELDDESC* list);
// DELKEYLIST: the first failure; the keys deleted before it stay deleted.
int16_t delete_keys(IDXFILE* handle, const uint8_t* image, int length, int32_t recno,
                    const FIELDDESC* list);
// Puts back the keys of fields up to `last` after a partial delete; every
// key is tried, those still there refuse the add. The last failure; -20 or
// -21 and nothing done for an image the delete would refuse.
int16_t restore_keys(IDXFILE* handle, const uint8_t* image, int length, int32_t recno,
                     const FIELDDESC* list, int last);
// CHGKEYLIST and RVCHKEYLIST.
int16_t change_keys(IDXFILE* handle, const uint8_t* old, int length, int32_t recno,
                    const FIELDDESC* list);
int16_t revert_keys(IDXFILE* handle, const uint8_t* old, int length, int32_t recno,
                    const FIELDDESC* list, int last);

// DSETKEY.
int16_t set_key(IDXFILE* handle, int keynum, const FIELDDESC* list, int n, void* key);

}  // namespace nol
