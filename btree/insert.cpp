// Adding an item: its checks, the cut into pieces, the rule of each add
// mode for an equal item already stored, and the removal of a partly
// added item when the disk runs full.
#include "btree/insert.h"

#include <cstring>

#include "btree/cursor.h"
#include "btree/delete.h"
#include "btree/keys.h"
#include "btree/navigate.h"
#include "btree/node.h"
#include "btree/request_scope.h"
#include "btree/search.h"
#include "multiuser/bracket_hooks.h"
#include "multiuser/reclock_hooks.h"
#include "storage/handle.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

bool valid_mode(int mode) { return mode >= KR_ADD_CHANGE && mode <= KR_ADD_CHGCUR; }
bool replaces(int mode) {
    return mode == KR_ADD_CHANGE || mode == KR_ADD_SAVE || mode == KR_ADD_CHGCUR;
}

// A null key stands for the empty value of the type, as in searches.
const void* key_or_empty(const IDXFILE* handle, int keynum, uint8_t (&empty)[8]) {
    if (handle->reqkey != nullptr) return handle->reqkey;
    std::memset(empty, 0, sizeof empty);
    key_copy(handle, keynum, empty, nullptr);
    return empty;
}

// Removes the stored item equal to the one being added (modes 1, 2 and 5)
// and finds the insertion point again. pos and k are the position found
// before, and become the new one.
int16_t remove_old(IDXFILE* handle, int pieces, uint8_t** pos, int* k, bool* touched) {
    const int keynum = handle->reqkeynum;
    // The new item must find room on the disk before the old one goes:
    // enough slots for every piece to split every level of a tree one
    // level taller. A single piece needs what one split cascade needs.
    const int64_t spare = int64_t{pieces} * (handle->levels + 2) - 1;
    if (int16_t rc = reserve_slots(handle, spare); rc != 0) return rc;

    uint8_t saved[kEntryMax + 4] = {};
    key_copy(handle, keynum, saved, entry_key(*pos));
    *touched = true;
    if (remove_item(handle, *pos, cur_ndenum(handle, keynum)) < 0) return KR_WRITEFAIL;
    if (handle->dbmode != 0 && handle->pathkey != keynum) {
        // The removal restructured the tree; the leaf may be gone.
        uint8_t* p = tree_search(handle, static_cast<int16_t>(keynum), saved, handle->reqrcval, 0);
        if (p == nullptr) return found_damage();
        *pos = p;
        *k = cur_keyidx(handle, keynum);
        return 0;
    }
    // The cursor stands on the entry before the removed ones; pos, the
    // place they left, is the insertion point once the leaf is back in
    // the search buffer (a no-op when it never left).
    *k = cur_keyidx(handle, keynum) + 1;
    return node_read(handle, &g_srchbuf, cur_ndenum(handle, keynum));
}

}  // namespace

int16_t add_piece(IDXFILE* handle, int mode, int pieces, bool* touched, int keylen) {
    *touched = false;
    const int keynum = handle->reqkeynum;
    auto done = [handle](int16_t rc) {
        handle->status = rc;
        return rc;
    };
    const int datalen = handle->reqdatalen;
    if (!valid_mode(mode) || !call_keynum_ok(keynum) || datalen < 0 ||
        (datalen > 0 && handle->reqdata == nullptr))
        return done(KR_BADARG);
    uint8_t empty[8];
    const void* key = key_or_empty(handle, keynum, empty);
    if (keylen < 0) keylen = key_len(handle, keynum, key);
    if (keylen + datalen + kEntryHeader > kMaxEntlen) return done(KR_BADARG);

    uint8_t* pos = tree_search(handle, static_cast<int16_t>(keynum), key, handle->reqrcval,
                            handle->reqdbyte);
    if (pos == nullptr) return done(found_damage());
    int k = cur_keyidx(handle, keynum);

    int16_t result = 0;
    if ((handle->reqdbyte & kPieceMask) == 0) {
        const bool equal = handle->lastcmp == 0 && !entry_absent(pos);
        if ((mode == KR_ADD_CHANGE || mode == KR_ADD_CHGCUR) && !equal) return done(KR_NOTFOUND);
        if (mode == KR_ADD_DUP && equal) result = KR_NOTFOUND;
        if (replaces(mode) && equal) result = remove_old(handle, pieces, &pos, &k, touched);
    }
    if (result == 0) {
        uint8_t entry[kEntryMax];
        build_leaf(handle, entry, keynum, key, handle->reqrcval, handle->reqdbyte,
                   handle->reqdata, datalen, handle->byteorder);
        bool inserted = false;
        result = insert_leaf(entry, &g_srchbuf, pos, cur_ndenum(handle, keynum), handle, k,
                             &inserted, keylen);
        *touched = *touched || inserted;
        set_cur_delflag(handle, keynum, 0);
    }
    return done(result);
}

namespace {

// The checks of a whole item before anything changes: key number, mode,
// data that lies in memory, the key's length and the piece count. *keylen
// receives the key's length.
bool item_acceptable(IDXFILE* handle, int mode, int* keylen) {
    const int keynum = handle->reqkeynum;
    const int datalen = handle->reqdatalen;
    // The data must lie in memory: a buffer whose end wraps the address
    // space stands for one running past the end of its segment.
    const auto start = reinterpret_cast<uintptr_t>(handle->reqdata);
    if (!call_keynum_ok(keynum) || !valid_mode(mode) || datalen < 0 ||
        (datalen != 0 && (start == 0 || start + static_cast<uintptr_t>(datalen) <= start)))
        return false;
    uint8_t empty[8];
    *keylen = key_len(handle, keynum, key_or_empty(handle, keynum, empty));
    // The key first: the piece count depends on it.
    return *keylen <= kMaxAddKey && piece_count(*keylen, datalen) <= kMaxPieces;
}

// Adds the item of the request fields (reqdatalen > 0) piece by piece,
// each piece's reqdata pointing into the item's data, and leaves the
// cursor on its first piece. *touched is set once the tree may have
// changed. The caller restores key and data afterwards.
int16_t add_pieces(IDXFILE* handle, int mode, int keylen, bool* touched) {
    void* const key = handle->reqkey;
    const uint8_t* data = static_cast<const uint8_t*>(handle->reqdata);
    const int datalen = handle->reqdatalen;
    const int room = kPieceRoom - keylen;
    const int pieces = piece_count(keylen, datalen);
    int remaining = datalen;
    int16_t result = 0;
    for (int i = 0; remaining > 0 && handle->iostatus == 0; ++i) {
        const int len = remaining > room ? room : remaining;
        bool piece_touched = false;
        {
            const RequestScope item(handle, kReqData | kReqDatalen);
            handle->reqdbyte = static_cast<int16_t>(i | (remaining == len ? kLastPiece : 0));
            handle->reqkey = key;
            handle->reqdata = const_cast<uint8_t*>(data);
            handle->reqdatalen = static_cast<int16_t>(len);
            // The first piece's key is the one measured before the call
            // changed anything; a later one is measured again, as the key
            // may lie in buffers the add has written since.
            result = add_piece(handle, mode, pieces, &piece_touched, i == 0 ? keylen : -1);
        }
        *touched = *touched || piece_touched;
        if (result != 0) break;
        data += len;
        remaining -= len;
    }
    // A disk step that failed without failing its piece still leaves the
    // item without its last piece: that is no success.
    if (result == 0 && remaining > 0) result = handle->iostatus;
    if (result == 0) {
        for (int steps = 1; steps < pieces && piece_of(handle->reqdbyte) != 0; ++steps)
            if (prev_key(handle) < 0) break;
    }
    return result;
}

}  // namespace

int16_t add_item(IDXFILE* handle, int mode) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (read_only(handle)) return KR_READONLY;
    if (start_write_bracket(handle) != 0) return KR_BUSY;

    int keylen = 0;
    if (!item_acceptable(handle, mode, &keylen)) {
        int16_t rc = end_write_bracket(handle);
        if (rc == 0) rc = KR_BADARG;
        handle->status = rc;
        return rc;
    }
    const int keynum = handle->reqkeynum;
    if (mode != KR_ADD_CHGCUR) release_record_lock(handle, static_cast<int16_t>(keynum));
    handle->iostatus = 0;

    if (handle->reqdatalen == 0) {
        int16_t result;
        {
            const RequestScope request(handle, kReqKey | kReqData | kReqDatalen);
            handle->reqdbyte = kLastPiece;
            bool touched = false;
            result = add_piece(handle, mode, 1, &touched, keylen);
        }
        int16_t rc = end_write_bracket(handle, result);
        if (rc != 0 && result != KR_WRITEFAIL) result = rc;
        handle->status = result;
        return result;
    }

    bool touched = false;
    int16_t result;
    {
        const RequestScope request(handle, kReqKey | kReqData | kReqDatalen);
        result = add_pieces(handle, mode, keylen, &touched);
    }
    handle->iostatus = result;
    // Only what this add put in is removed: with nothing written, an equal
    // item found in the file is somebody else's (or the one a replace kept).
    if (result == KR_DISKFULL && touched) {
        int16_t rc = delete_item(handle);
        if (rc != 0 && rc != KR_NOTFOUND) result = rc;
    }
    if (int16_t rc = end_write_bracket(handle, result); rc != 0) result = rc;
    handle->status = result;
    return result;
}

int16_t add_item(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
               int16_t datalen, int16_t mode) {
    if (handle == nullptr) return KR_NOTOPEN;
    handle->reqkeynum = keynum;
    handle->reqkey = const_cast<void*>(key);
    handle->reqrcval = rcval;
    handle->reqdata = const_cast<void*>(data);
    handle->reqdatalen = datalen;
    return add_item(handle, mode);
}

}  // namespace nol

extern "C" {

int16_t __CADD(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval, const void* data,
               int16_t datalen, int16_t mode) {
    NOL_API_GUARD;
    return nol::add_item(handle, keynum, key, rcval, data, datalen, mode);
}

int16_t ___CADD(IDXFILE* handle, int16_t mode) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_NOTOPEN;
    return nol::add_item(handle, mode);
}

int16_t ADDKEY(IDXFILE* handle, int16_t mode) {
    NOL_API_GUARD;
    if (handle == nullptr) return KR_BADARG;
    bool touched = false;
    return nol::add_piece(handle, mode, 1, &touched);
}

}  // extern "C"
