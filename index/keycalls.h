// The key calls as the library calls them: add a new or a duplicate key,
// find, change, save and delete one key of a key number. The exported
// upper-case names are shims over these. Callers hold the library lock.
//
// The inner forms work from the handle's request fields (reqkeynum,
// reqkey, reqrcval, reqdata, reqdatalen); the plain forms store their
// arguments there first. Results are those of the exported calls.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

// _CFIND / CFIND: a search status (0, 1, 2, -1) or a failure; the data of
// the entry found goes into reqdata (buffer), at most reqdatalen (size).
int16_t key_find(IDXFILE* handle);
int16_t key_find(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, void* buffer,
                 int16_t size);

// _CUNQADD / CUNQADD: -1 when an entry with the key exists, whatever its
// record value.
int16_t key_unique_add(IDXFILE* handle);
int16_t key_unique_add(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval,
                       const void* data, int16_t datalen);

// _CDUPADD / CDUPADD: -1 when an equal item (key and record value) exists.
int16_t key_dup_add(IDXFILE* handle);
int16_t key_dup_add(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval,
                    const void* data, int16_t datalen);

// _CCHANGE / CCHANGE: replaces the data of an existing item, else -1.
int16_t key_change(IDXFILE* handle);
int16_t key_change(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval,
                   const void* data, int16_t datalen);

// _CSAVE / CSAVE: replaces an existing item, else adds it.
int16_t key_save(IDXFILE* handle);
int16_t key_save(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval,
                 const void* data, int16_t datalen);

// _CDELETE / CDELETE: removes the item (key, record value), else -1.
int16_t key_delete(IDXFILE* handle);
int16_t key_delete(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval);

}  // namespace nol
