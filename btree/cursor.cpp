// Cursor records, their accessors, and the corrections of positions when
// this handle inserts, removes or splits inside a leaf.
#include "btree/cursor.h"

#include <algorithm>
#include <cstring>

#include "btree/keys.h"
#include "btree/node.h"
#include "platform/platform.h"
#include "storage/library.h"

namespace nol {
namespace {

void empty_key(const IDXFILE* handle, int keynum, void* out) {
    static_cast<uint8_t*>(out)[0] = 0;
    if (handle != nullptr) key_copy(handle, keynum, out, nullptr);  // the type's own: 0, 0L
}

// Length of a key whose bytes end `avail` bytes after its start, under
// keynum's type; -1 when its measure runs past those bytes or past curkey.
int bounded_len(const IDXFILE* handle, int keynum, const uint8_t* key, int avail) {
    const int len = key_len_within(handle, keynum, key, std::max(avail, 0));
    return len > kCurKeyLen ? -1 : len;
}

void store_key(IDXFILE* handle, int keynum, KRCURSOR* c, const void* key) {
    // A zero-filled curkey is the empty value of every type.
    if (key == nullptr || key_len(handle, keynum, key) > kCurKeyLen) {
        std::memset(c->curkey, 0, sizeof c->curkey);
        return;
    }
    key_copy(handle, keynum, c->curkey, key);
}

// Calls fn(cursor) for each cursor of key numbers from..31 that rests
// in leaf n, in key number order. Most handles have one or two cursors:
// an empty group of eight slots costs one test, from's own group included
// (its slots before from are not looked at).
template <class Fn>
void for_cursors_in_leaf(IDXFILE* handle, int from, int32_t n, Fn fn) {
    static_assert((kLastCursorKey + 1) % 8 == 0);
    if (from > kLastCursorKey) return;
    KRCURSOR* const* slots = handle->cursor;
    auto at = [slots](int k) { return reinterpret_cast<uintptr_t>(slots[k]); };
    auto visit = [slots, n, &fn](int first, int end) {
        for (int i = first; i < end; ++i) {
            KRCURSOR* c = slots[i];
            if (c != nullptr && c->ndenum == n) fn(c);
        }
    };
    int k = from & ~7;
    // The slots of from's group from from on: each case takes its own and
    // falls through to the later ones.
    uintptr_t any = 0;
    switch (from & 7) {
    case 0: any |= at(k + 0); [[fallthrough]];
    case 1: any |= at(k + 1); [[fallthrough]];
    case 2: any |= at(k + 2); [[fallthrough]];
    case 3: any |= at(k + 3); [[fallthrough]];
    case 4: any |= at(k + 4); [[fallthrough]];
    case 5: any |= at(k + 5); [[fallthrough]];
    case 6: any |= at(k + 6); [[fallthrough]];
    default: any |= at(k + 7);
    }
    if (any != 0) visit(from, k + 8);
    for (k += 8; k <= kLastCursorKey; k += 8) {
        if ((at(k) | at(k + 1) | at(k + 2) | at(k + 3) | at(k + 4) | at(k + 5) | at(k + 6) |
             at(k + 7)) == 0)
            continue;
        visit(k, k + 8);
    }
}

}  // namespace

KRCURSOR* new_cursor(IDXFILE* handle, int keynum) {
    auto* c = static_cast<KRCURSOR*>(os::global_alloc(sizeof(KRCURSOR)));
    if (c == nullptr) {
        handle->pendstatus = KR_NOMEMORY;
        return nullptr;
    }
    // Every field gets a defined value, curseg included, although the
    // library itself never reads that one.
    *c = KRCURSOR{};
    c->ndenum = -1;
    c->indx = -1;
    c->updkeyinfo = 1;
    handle->cursor[keynum] = c;
    return c;
}

int16_t init_cursors(IDXFILE* handle) {
    if (handle == nullptr) return 0;
    for (int k = kFirstCursorKey; k <= kLastCursorKey; ++k) {
        handle->cursor[k] = nullptr;
        handle->lockflag[k] = 'U';
    }
    return 0;
}

int16_t end_cursors(IDXFILE* handle) {
    if (handle == nullptr) return 0;
    for (int k = kFirstCursorKey; k <= kLastCursorKey; ++k) {
        if (handle->cursor[k] == nullptr) continue;
        os::global_free(handle->cursor[k]);
        handle->cursor[k] = nullptr;
    }
    return 0;
}

void get_cur_key(IDXFILE* handle, int keynum, void* out) {
    if (out == nullptr) return;
    const KRCURSOR* c = cursor_of(handle, keynum);
    if (c == nullptr) return empty_key(handle, keynum, out);
    // The key number's type may have changed since the key was saved; what
    // no longer measures inside curkey is given as the empty value.
    const int len = bounded_len(handle, keynum, c->curkey, kCurKeyLen);
    if (len < 0) return empty_key(handle, keynum, out);
    // A type without layout measures 0 and copies nothing.
    std::memcpy(out, c->curkey, static_cast<size_t>(len));
}

const uint8_t* cur_key_in_place(const IDXFILE* handle, int keynum, const KRCURSOR* c) {
    // The empty value of every type, as empty_key leaves a zeroed buffer.
    static constexpr uint8_t kEmpty[kKeyRoom] = {};
    return bounded_len(handle, keynum, c->curkey, kCurKeyLen) < 0 ? kEmpty : c->curkey;
}

void put_cur_key(IDXFILE* handle, int keynum, const void* key) {
    if (KRCURSOR* c = cursor_of(handle, keynum)) store_key(handle, keynum, c, key);
}

void set_cur_key(IDXFILE* handle, const uint8_t* entry) {
    if (handle == nullptr) return;
    set_cur_key(handle, cursor_of(handle, handle->reqkeynum), entry);
}

void set_cur_key(IDXFILE* handle, KRCURSOR* c, const uint8_t* entry, int keylen) {
    if (c == nullptr) return;
    const int keynum = handle->reqkeynum;
    if (entry_absent(entry)) {
        store_key(handle, keynum, c, nullptr);
        c->rcval = 0;
        c->dbyte = 0;
        return;
    }
    // The key is measured under reqkeynum's type, which need not be the
    // entry's own; a measure that runs off the entry saves the empty value.
    const int avail = entry_size(entry) - static_cast<int>(kEntKey);
    int len = keylen;
    if (len < 0)
        len = bounded_len(handle, keynum, entry_key(entry), avail);
    else if (len > kCurKeyLen)
        len = -1;
    if (len >= 0) return save_entry(c, entry, len, handle->byteorder);
    store_key(handle, keynum, c, nullptr);
    c->rcval = entry_rcval(entry, handle->byteorder);
    c->dbyte = entry_dbyte(entry);
}

int32_t cur_rcval(IDXFILE* handle, int keynum) { return CursorRef(handle, keynum).rcval(); }
int16_t cur_dbyte(IDXFILE* handle, int keynum) { return CursorRef(handle, keynum).dbyte(); }
int16_t cur_keyidx(IDXFILE* handle, int keynum) { return CursorRef(handle, keynum).keyidx(); }
int32_t cur_ndenum(IDXFILE* handle, int keynum) { return CursorRef(handle, keynum).ndenum(); }
int16_t cur_indx(IDXFILE* handle, int keynum) { return CursorRef(handle, keynum).indx(); }
int16_t cur_delflag(IDXFILE* handle, int keynum) { return CursorRef(handle, keynum).delflag(); }
int16_t cur_updkeyinfo(IDXFILE* handle, int keynum) {
    return CursorRef(handle, keynum).updkeyinfo();
}
int32_t cur_seg(IDXFILE* handle, int keynum) {
    const KRCURSOR* c = cursor_of(handle, keynum);
    return c ? c->curseg : 0;
}

void set_cur_rcval(IDXFILE* handle, int keynum, int32_t value) {
    if (KRCURSOR* c = cursor_of(handle, keynum)) c->rcval = value;
}
void set_cur_dbyte(IDXFILE* handle, int keynum, int16_t value) {
    if (KRCURSOR* c = cursor_of(handle, keynum)) c->dbyte = static_cast<uint8_t>(value);
}
void set_cur_keyidx(IDXFILE* handle, int keynum, int16_t value) {
    CursorRef(handle, keynum).set_keyidx(value);
}
void set_cur_ndenum(IDXFILE* handle, int keynum, int32_t value) {
    CursorRef(handle, keynum).set_ndenum(value);
}
void set_cur_indx(IDXFILE* handle, int keynum, int16_t value) {
    CursorRef(handle, keynum).set_indx(value);
}
void set_cur_delflag(IDXFILE* handle, int keynum, int16_t value) {
    CursorRef(handle, keynum).set_delflag(value);
}
void set_cur_updkeyinfo(IDXFILE* handle, int keynum, int16_t value) {
    CursorRef(handle, keynum).set_updkeyinfo(value);
}
void set_cur_seg(IDXFILE* handle, int keynum, int32_t value) {
    if (KRCURSOR* c = cursor_of(handle, keynum)) c->curseg = value;
}

int16_t adjust_cursors(IDXFILE* handle, int mode) {
    if (handle == nullptr) return 0;
    const int req = handle->reqkeynum;
    KRCURSOR* own = existing_cursor(handle, req);
    if (own == nullptr) return 0;
    const int32_t n = own->ndenum;
    const int f = own->keyidx;
    if (mode != 1) own->delflag = 1;
    if (n < 0) return 0;  // no leaf: nothing else can stand beside it

    // Lower key numbers can stand in this leaf only past their own end,
    // on the first entry of a higher number, which stays the first one.
    if (mode == 1) {
        for_cursors_in_leaf(handle, req + 1, n, [f, req](KRCURSOR* c) {
            // Its entry moved up, or it rests on a higher key number's entry
            // at or after the new one.
            if (f < c->keyidx || c->indx > req) ++c->keyidx;
        });
        return 0;
    }
    // The own record rests in leaf n at f: it steps back, and so does
    // every later one of a higher key number.
    auto step_back = [f](KRCURSOR* c) {
        if (c->keyidx >= f && c->keyidx >= 0) --c->keyidx;
    };
    step_back(own);
    for_cursors_in_leaf(handle, req + 1, n, step_back);
    return 0;
}

int16_t split_adjust(IDXFILE* handle, int32_t oldnode, int32_t newnode, int kept) {
    if (handle == nullptr || oldnode < 0) return 0;
    for_cursors_in_leaf(handle, kFirstCursorKey, oldnode, [newnode, kept](KRCURSOR* c) {
        if (c->keyidx < kept) return;
        c->ndenum = newnode;
        c->keyidx = static_cast<int16_t>(c->keyidx - kept);
    });
    return 0;
}

}  // namespace nol

extern "C" {

int16_t INITCURS(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::init_cursors(handle);
}

int16_t ENDCURS(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::end_cursors(handle);
}

KRCURSOR* XLOCKCURADR(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cursor_of(handle, keynum);
}

void GETCURKEY(IDXFILE* handle, int16_t keynum, void* out) {
    NOL_API_GUARD;
    nol::get_cur_key(handle, keynum, out);
}

void PUTCURKEY(IDXFILE* handle, int16_t keynum, const void* key) {
    NOL_API_GUARD;
    nol::put_cur_key(handle, keynum, key);
}

void SETCURKEY(IDXFILE* handle, const uint8_t* entry) {
    NOL_API_GUARD;
    nol::set_cur_key(handle, entry);
}

int32_t FGETRCVAL(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_rcval(handle, keynum);
}
int16_t FGETDBYTE(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_dbyte(handle, keynum);
}
int16_t FGETKEYNUM(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_keyidx(handle, keynum);
}
int32_t FGETNDENUM(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_ndenum(handle, keynum);
}
int16_t FGETINDX(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_indx(handle, keynum);
}
int16_t FGETDELFLAG(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_delflag(handle, keynum);
}
int16_t FGETUPDKEYINFO(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_updkeyinfo(handle, keynum);
}
int32_t GETCURSEG(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    return nol::cur_seg(handle, keynum);
}

void FPUTRCVAL(IDXFILE* handle, int16_t keynum, int32_t value) {
    NOL_API_GUARD;
    nol::set_cur_rcval(handle, keynum, value);
}
void FPUTDBYTE(IDXFILE* handle, int16_t keynum, int16_t value) {
    NOL_API_GUARD;
    nol::set_cur_dbyte(handle, keynum, value);
}
void FPUTKEYNUM(IDXFILE* handle, int16_t keynum, int16_t value) {
    NOL_API_GUARD;
    nol::set_cur_keyidx(handle, keynum, value);
}
void FPUTNDENUM(IDXFILE* handle, int16_t keynum, int32_t value) {
    NOL_API_GUARD;
    nol::set_cur_ndenum(handle, keynum, value);
}
void FPUTINDX(IDXFILE* handle, int16_t keynum, int16_t value) {
    NOL_API_GUARD;
    nol::set_cur_indx(handle, keynum, value);
}
void FPUTDELFLAG(IDXFILE* handle, int16_t keynum, int16_t value) {
    NOL_API_GUARD;
    nol::set_cur_delflag(handle, keynum, value);
}
void FPUTUPDKEYINFO(IDXFILE* handle, int16_t keynum, int16_t value) {
    NOL_API_GUARD;
    nol::set_cur_updkeyinfo(handle, keynum, value);
}
void FPUTCURSEG(IDXFILE* handle, int16_t keynum, int32_t value) {
    NOL_API_GUARD;
    nol::set_cur_seg(handle, keynum, value);
}

int16_t KRADJUST(IDXFILE* handle, int16_t mode) {
    NOL_API_GUARD;
    return nol::adjust_cursors(handle, mode);
}

int16_t SPLITADJ(IDXFILE* handle, int32_t oldnode, int32_t newnode, int16_t kept) {
    NOL_API_GUARD;
    return nol::split_adjust(handle, oldnode, newnode, kept);
}

}  // extern "C"
