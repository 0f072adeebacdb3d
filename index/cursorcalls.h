// The cursor calls as the library calls them: walk one key number in key
// order, return the current entry again, delete or change it. The exported
// upper-case names are shims over these. Callers hold the library lock.
//
// The inner forms take reqkeynum and the receiving buffer from reqdata /
// reqdatalen; the plain forms store their arguments there first. Each
// stops on the first piece of an item and delivers the joined data.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

// _CFIRST / CFIRST, _CLAST / CLAST: 0 on the first (last) item of the key
// number, -1 when it has none.
int16_t cursor_first(IDXFILE* handle);
int16_t cursor_first(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size);
int16_t cursor_last(IDXFILE* handle);
int16_t cursor_last(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size);

// _CNEXT / CNEXT, _CPREV / CPREV: 0 on the next (previous) item, -1 past
// the end (start).
int16_t cursor_next(IDXFILE* handle);
int16_t cursor_next(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size);
int16_t cursor_prev(IDXFILE* handle);
int16_t cursor_prev(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size);

// _CGETCUR / CGETCUR: the current entry again; -1 without one, -16 when
// another program removed it.
int16_t cursor_current(IDXFILE* handle);
int16_t cursor_current(IDXFILE* handle, int16_t keynum, void* buffer, int16_t size);

// _CDELCUR / CDELCUR, _CCHGCUR / CCHGCUR: delete the current item, or
// replace its data; -107 in shared mode without its record lock.
int16_t cursor_delete(IDXFILE* handle);
int16_t cursor_delete(IDXFILE* handle, int16_t keynum);
int16_t cursor_change(IDXFILE* handle);
int16_t cursor_change(IDXFILE* handle, int16_t keynum, const void* data, int16_t datalen);

// Whether CNEXT and CPREV take their quick step, and trust the leaf's order
// found before, where it applies (on until changed): tests compare it with
// the general path.
void allow_quick_steps(bool on);

}  // namespace nol
