// Cursor records: one remembered position per key number of a handle, kept
// at a fixed address from first use to close.
//
// Records exist for key numbers 1..31 only. Key number 0 and numbers
// outside 0..31 never get one: the getters give the defaults of a missing
// record and the setters store nothing, so a stray key number cannot reach
// memory the handle does not own.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "btree/cursor_hooks.h"
#include "btree/node.h"
#include "storage/layout.h"

namespace nol {

// The record of keynum, created on first use; null when the key number has
// none or memory ran out (pendstatus -34 then). new_cursor is the creating
// half: a managed key number of a handle that has no record for it yet.
KRCURSOR* new_cursor(IDXFILE* handle, int keynum);
inline KRCURSOR* cursor_of(IDXFILE* handle, int keynum) {
    if (handle == nullptr || !cursor_key_managed(keynum)) return nullptr;
    if (KRCURSOR* c = handle->cursor[keynum]) return c;
    return new_cursor(handle, keynum);
}
// The record of keynum if it already exists; never creates one.
inline KRCURSOR* existing_cursor(const IDXFILE* handle, int keynum) {
    if (handle == nullptr || !cursor_key_managed(keynum)) return nullptr;
    return handle->cursor[keynum];
}

// A node number as the records hold it: -1 unless it lies in 0..nodecount.
inline int32_t cursor_node(const IDXFILE* handle, int32_t node) {
    return (node < 0 || node > handle->nodecount) ? -1 : node;
}

// One key number's record, looked up once by a call that reads and writes
// it many times. Without a record it acts as the getters and setters
// below do: their defaults on reading, nothing stored.
class CursorRef {
public:
    CursorRef(IDXFILE* handle, int keynum) : h_(handle), c_(cursor_of(handle, keynum)) {}
    // A record already looked up.
    CursorRef(IDXFILE* handle, KRCURSOR* c) : h_(handle), c_(c) {}

    KRCURSOR* record() const { return c_; }
    int32_t rcval() const { return c_ ? c_->rcval : 0; }
    int16_t dbyte() const { return c_ ? static_cast<int8_t>(c_->dbyte) : 0; }
    int16_t keyidx() const { return c_ ? c_->keyidx : 0; }
    int32_t ndenum() const { return c_ ? cursor_node(h_, c_->ndenum) : -1; }
    int16_t indx() const { return c_ ? c_->indx : -1; }
    int16_t delflag() const { return c_ ? c_->delflag : 0; }
    int16_t updkeyinfo() const { return c_ ? c_->updkeyinfo : 1; }

    void set_keyidx(int16_t v) const {
        if (c_) c_->keyidx = v;
    }
    void set_ndenum(int32_t v) const {
        if (c_) c_->ndenum = cursor_node(h_, v);
    }
    void set_indx(int16_t v) const {
        if (c_) c_->indx = v;
    }
    void set_delflag(int16_t v) const {
        if (c_) c_->delflag = static_cast<uint8_t>(v);
    }
    void set_updkeyinfo(int16_t v) const {
        if (c_) c_->updkeyinfo = static_cast<uint8_t>(v);
    }

private:
    IDXFILE* h_;
    KRCURSOR* c_;
};

// curkey. get gives the empty value when there is no record or the saved
// key no longer fits under the key number's type; a key longer than the
// record holds, or a null one, is saved as the empty value.
void get_cur_key(IDXFILE* handle, int keynum, void* out);
// The key get_cur_key would copy out of record c (keynum's, not null), read
// in place: curkey itself, or a zero-filled value. Every key type reads a
// value only within its measure, so comparisons give what the copy gives.
const uint8_t* cur_key_in_place(const IDXFILE* handle, int keynum, const KRCURSOR* c);
void put_cur_key(IDXFILE* handle, int keynum, const void* key);
// Saves a leaf entry (key, rcval, dbyte) as the content of reqkeynum's
// position; an absent entry saves the empty key, 0 and 0.
void set_cur_key(IDXFILE* handle, const uint8_t* entry);
// The same into a record already looked up (reqkeynum's, or null). A
// keylen of 0 or more is the key's length under reqkeynum's type, already
// measured and known to end inside the entry; -1 has it measured here.
void set_cur_key(IDXFILE* handle, KRCURSOR* c, const uint8_t* entry, int keylen = -1);
// What set_cur_key saves of a present entry whose key of len bytes (0 to
// curkey's size) ends inside it.
inline void save_entry(KRCURSOR* c, const uint8_t* entry, int len, const uint8_t* byteorder) {
    move_short(c->curkey, entry_key(entry), static_cast<size_t>(len));
    c->rcval = entry_rcval(entry, byteorder);
    c->dbyte = entry_dbyte(entry);
}

// Field getters, with the defaults of a missing record: 0, 0, 0, -1, -1, 0,
// 1, 0. The node number reads as -1 unless it lies in 0..nodecount.
int32_t cur_rcval(IDXFILE* handle, int keynum);
int16_t cur_dbyte(IDXFILE* handle, int keynum);  // sign-extended
int16_t cur_keyidx(IDXFILE* handle, int keynum);
int32_t cur_ndenum(IDXFILE* handle, int keynum);
int16_t cur_indx(IDXFILE* handle, int keynum);
int16_t cur_delflag(IDXFILE* handle, int keynum);
int16_t cur_updkeyinfo(IDXFILE* handle, int keynum);
int32_t cur_seg(IDXFILE* handle, int keynum);

// Field setters; nothing is stored without a record. A node number above
// nodecount is stored as -1.
void set_cur_rcval(IDXFILE* handle, int keynum, int32_t value);
void set_cur_dbyte(IDXFILE* handle, int keynum, int16_t value);
void set_cur_keyidx(IDXFILE* handle, int keynum, int16_t value);
void set_cur_ndenum(IDXFILE* handle, int keynum, int32_t value);
void set_cur_indx(IDXFILE* handle, int keynum, int16_t value);
void set_cur_delflag(IDXFILE* handle, int keynum, int16_t value);
void set_cur_updkeyinfo(IDXFILE* handle, int keynum, int16_t value);
void set_cur_seg(IDXFILE* handle, int keynum, int32_t value);

// After this handle inserted (mode 1) or removed (any other mode) the entry
// at reqkeynum's position, moves the other positions of that leaf. 0.
int16_t adjust_cursors(IDXFILE* handle, int mode);
// After a leaf split that kept the first `kept` entries in oldnode, moves
// the positions at or past `kept` into newnode. 0.
int16_t split_adjust(IDXFILE* handle, int32_t oldnode, int32_t newnode, int kept);

}  // namespace nol
