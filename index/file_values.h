// The values kept in the header as the library calls them: the record
// number counter, the user counter, the custom area, flushing, the
// write-back mode and the key types. The exported upper-case names are
// shims over these. Callers hold the library lock.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

// CNEXTREC: the next record number into reqrcval, the counter raised.
int16_t next_record_number(IDXFILE* handle);
// CSETREC / _CSETREC: the counter set to value (reqrcval).
int16_t set_record_number(IDXFILE* handle, int32_t value);
int16_t set_record_number(IDXFILE* handle);
// CGETCNT / CSETCNT: the user counter, read into reqrcval or set.
int16_t get_user_count(IDXFILE* handle);
int16_t set_user_count(IDXFILE* handle, int32_t value);
// CGETCUST / CSETCUST: the custom area; -28 when the buffer is too small.
int16_t get_custom(IDXFILE* handle, void* buffer, int16_t size);
int16_t set_custom(IDXFILE* handle, const void* data, int16_t length);
// CFLUSH: header and nodes written, a grown file committed.
int16_t flush_file(IDXFILE* handle);
// CSETFILE: the write-back mode 0..4; -1 for another.
int16_t set_write_back(IDXFILE* handle, int16_t mode);
// CCHGNDX: the key types and segment lists of the given key numbers.
int16_t change_index(IDXFILE* handle, const KEYDESC* list);

// Every setter's last step: the header goes out now in write-back modes
// 1..3, else it is only marked for the next flush, close or bracket end. A
// failed write leaves it marked, so it is tried again. For other layers
// that keep values in the header too.
int16_t apply_header_rule(IDXFILE* h);

}  // namespace nol
