// The data-file calls: whole records of an index file opened with a record
// buffer, found by key, stepped through in key order and locked one at a
// time against other programs. The database layer calls these forms.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

int16_t data_create(IDXFILE* handle, const char* name, void* recbuf, int16_t recbuflen, char mode,
                    int16_t byteorder, const KEYDESC* list);
int16_t data_open(IDXFILE* handle, const char* name, void* recbuf, int16_t recbuflen, char mode,
                  int16_t access, const KEYDESC* list);
int16_t data_add(IDXFILE* handle, const FIELDDESC* list);
int16_t data_update(IDXFILE* handle, const FIELDDESC* list);
int16_t data_delete(IDXFILE* handle, const FIELDDESC* list);
int16_t data_read(IDXFILE* handle, FIELDDESC* list);
int16_t data_find(IDXFILE* handle, int16_t keynum, const void* key, char keytype, int16_t mode);
int16_t data_step(IDXFILE* handle, int16_t keynum, int16_t mode);
int16_t data_get_id(IDXFILE* handle);
int16_t record_lock(IDXFILE* handle);
int16_t record_unlock(IDXFILE* handle);
int16_t record_lock_test(IDXFILE* handle);

}  // namespace nol
