// Removal of stored items: one entry from a node image, a run of pieces
// from one leaf, a whole item across leaves, and the two ways in (by value
// and at the cursor) with the write bracket around the first.
#include "btree/delete.h"

#include <algorithm>
#include <cstring>

#include "btree/cursor.h"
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

// Room for any key a node entry can hold, and a little over.
constexpr size_t kKeyBuf = kEntryMax + 4;

// The status the two ways in report for a failed removal: damage keeps
// -30, every other failure (disk, a run cut short) is -4; iostatus keeps
// the disk detail.
int16_t removal_status(int16_t rc) {
    if (rc >= 0) return 0;
    return rc == KR_DAMAGED ? KR_DAMAGED : KR_WRITEFAIL;
}

// After an upward pass changed interior nodes, the cursor's leaf may be
// gone: find the place of the removed item again and stand on the entry
// before it, making that the current entry.
void reposition(IDXFILE* h, int keynum, const uint8_t* key, int32_t rcval, int16_t* result) {
    uint8_t* pos = tree_search(h, static_cast<int16_t>(keynum), key, rcval, 0);
    if (pos == nullptr) {
        // srchbuf holds no trustworthy leaf to step back in.
        *result = found_damage();
        set_null(h);
    } else if (uint8_t* prev = nullptr;
               prev_entry(h, h->reqkeynum, &prev) == 0 && !entry_absent(prev)) {
        move_data(prev, h);
        set_cur_indx(h, h->reqkeynum, entry_keynum(prev));
        set_cur_key(h, prev);
    } else {
        set_cur_indx(h, h->reqkeynum, static_cast<int16_t>(cur_indx(h, h->reqkeynum) - 1));
        set_null(h);
    }
    h->reqkey = h->curkeybuf;
}

// The removed entry's key, copied before its bytes are overwritten.
void save_key(const IDXFILE* h, int keynum, uint8_t (&key)[kKeyBuf], const uint8_t* entry) {
    std::memset(key, 0, sizeof key);
    key_copy(h, keynum, key, entry_key(entry));
}

bool inside_search_buffer(const uint8_t* entry) {
    auto p = reinterpret_cast<uintptr_t>(entry);
    auto base = reinterpret_cast<uintptr_t>(node_bytes(&g_srchbuf.image));
    return p >= base + kNodeEntries && p < base + kScanLimit;
}

}  // namespace

void forget_search_buffer() { clear_owner(&g_srchbuf); }

bool remove_entry(uint8_t* entry, NODEBUF* node) {
    if (entry == nullptr || node == nullptr) return false;
    NODEIMAGE& img = node->image;
    uint8_t* base = node_bytes(&img);
    const int used_end = kNodeEntries + kEntryArea - img.freebytes;
    if (used_end < static_cast<int>(kNodeEntries) || used_end > kScanLimit || img.nentries <= 0)
        return false;
    auto p = reinterpret_cast<uintptr_t>(entry);
    auto b = reinterpret_cast<uintptr_t>(base);
    if (p < b + kNodeEntries || p >= b + static_cast<uintptr_t>(used_end)) return false;
    const int off = static_cast<int>(p - b);
    const int n = entry_size(entry);
    if (entry[kEntLen] == 0 || off + n > used_end) return false;
    leaf_changed();
    std::memmove(entry, entry + n, static_cast<size_t>(used_end - off - n));
    std::memset(base + used_end - n, 0, static_cast<size_t>(n));
    img.freebytes = static_cast<int16_t>(img.freebytes + n);
    img.nentries = static_cast<int16_t>(img.nentries - 1);
    return true;
}

int16_t remove_run_in_leaf(uint8_t* entry, IDXFILE* h, int16_t prev) {
    if (entry_absent(entry)) return prev;
    if (!inside_search_buffer(entry)) return kRunDamaged;
    KRCURSOR* cur = cursor_of(h, h->reqkeynum);
    int last = 0;
    bool first = true;
    while (entry[kEntLen] != 0 && last < kLastPiece) {
        last = entry_dbyte(entry);
        // A piece number that goes down, or a new piece 0 inside the run:
        // this entry is not part of it.
        if ((last & kPieceMask) < (prev & kPieceMask) ||
            ((last & kPieceMask) == 0 && (prev & kLastPiece) == 0))
            return -1;
        // The adjustment below stepped the cursor back; its reference must
        // stay the removal slot.
        if (!first && cur != nullptr) ++cur->keyidx;
        if (!remove_entry(entry, &g_srchbuf)) return kRunDamaged;
        adjust_cursors(h, 0);
        prev = static_cast<int16_t>(last);
        first = false;
    }
    return last >= kLastPiece ? int16_t{-1} : prev;
}

int16_t remove_item(IDXFILE* h, uint8_t* entry, int32_t leaf) {
    KRCURSOR* cur = cursor_of(h, h->reqkeynum);
    // Where the cursor ends: on the entry before the item. It follows the
    // leaf should that leaf be freed.
    LeafPosition home{cur ? cur->ndenum : -1, static_cast<int16_t>(cur ? cur->keyidx - 1 : -1)};
    int32_t next = g_srchbuf.image.rightnde;
    int16_t prev = kLastPiece;
    int16_t rc = 0;
    bool further = false;
    // A run holds at most 128 pieces, but empty leaves may lie between
    // them; more leaves than the file has means the chain loops.
    const int32_t max_leaves = std::max<int32_t>(h->nextnde, 1);
    for (int32_t leaves = 1;; ++leaves) {
        prev = remove_run_in_leaf(entry, h, prev);
        if (prev == kRunDamaged) {
            rc = found_damage();
            break;
        }
        rc = h->dbmode == 1 ? repair_tree(h, leaf, &home) : node_write(h, &g_srchbuf, leaf);
        if (rc != 0 || prev < 0) break;
        if (next < 0) {
            // The leaf chain ended inside the run: the index is damaged,
            // but this is reported like a failed removal.
            rc = KR_WRITEFAIL;
            break;
        }
        if (next >= h->nextnde || leaves >= max_leaves) {
            rc = found_damage();
            break;
        }
        rc = node_read(h, &g_srchbuf, next);
        if (rc != 0) break;
        const NODEIMAGE& img = g_srchbuf.image;
        if (img.level != 0 || img.nentries < 0 || img.nentries > kMaxEntries) {
            rc = found_damage();
            break;
        }
        further = true;
        if (cur != nullptr) {
            cur->ndenum = next;
            cur->keyidx = 0;
        }
        leaf = next;
        next = img.rightnde;
        entry = node_bytes(&g_srchbuf.image) + kNodeEntries;
    }
    if (cur != nullptr) {
        cur->ndenum = home.node;
        cur->keyidx = home.index;
    }
    if (rc != 0) {
        forget_search_buffer();
        return rc;
    }
    return further ? 1 : 0;
}

int16_t delete_key(IDXFILE* h) {
    int16_t result;
    const int keynum = h->reqkeynum;
    const int32_t rcval = h->reqrcval;
    uint8_t* pos = tree_search(h, h->reqkeynum, h->reqkey, rcval, 0);
    if (pos == nullptr) {
        result = found_damage();
    } else if (set_parm(h, pos) != 0) {
        result = KR_NOTFOUND;
    } else {
        // Kept for the search again, which only a tree that frees nodes needs.
        uint8_t key[kKeyBuf];
        if (h->dbmode != 0) save_key(h, keynum, key, pos);
        const KRCURSOR* cur = existing_cursor(h, keynum);
        const int32_t leaf = cur ? cur->ndenum : g_srchbuf.ownernde;
        result = removal_status(remove_item(h, pos, leaf));
        if (result == 0 && h->dbmode != 0 && h->pathkey != keynum)
            reposition(h, keynum, key, rcval, &result);
    }
    h->status = result;
    return result;
}

int16_t delete_current(IDXFILE* h) {
    const int req = h->reqkeynum;
    const int32_t leaf = cur_ndenum(h, req);
    int16_t result = node_read(h, &g_srchbuf, leaf);
    if (result != 0) {
        h->status = result;
        return result;
    }
    NODEIMAGE& img = g_srchbuf.image;
    const int idx = cur_keyidx(h, req);
    uint8_t* entry = nullptr;
    if (img.level != 0 || img.nentries < 0 || img.nentries > kMaxEntries) {
        result = found_damage();  // the position names no leaf
    } else if (cur_delflag(h, req) == 1) {
        result = KR_NOTFOUND;
    } else if (idx < 0 || idx >= img.nentries || entry_absent(entry = entry_at(&img, idx))) {
        result = KR_NOTFOUND;
    } else {
        const int keynum = entry_keynum(entry);
        // The removed entry's own record value: reqrcval is shared by all
        // key numbers and may describe another one's position by now.
        const int32_t rcval = entry_rcval(entry, h->byteorder);
        uint8_t key[kKeyBuf];
        if (h->dbmode != 0) save_key(h, keynum, key, entry);
        result = removal_status(remove_item(h, entry, leaf));
        if (result == 0 && h->dbmode != 0 && h->pathkey != req)
            reposition(h, keynum, key, rcval, &result);
    }
    h->status = result;
    return result;
}

int16_t delete_item(IDXFILE* handle) {
    if (handle == nullptr || check_open(handle) != 0) return KR_NOTOPEN;
    if (read_only(handle)) return KR_READONLY;
    if (!call_keynum_ok(handle->reqkeynum)) {
        handle->status = KR_BADARG;
        return KR_BADARG;
    }
    handle->iostatus = 0;
    if (start_write_bracket(handle) != 0) return KR_BUSY;
    release_record_lock(handle, handle->reqkeynum);
    int16_t result;
    {
        const RequestScope request(handle, kReqData | kReqKey | kReqKeynum);
        handle->reqdbyte = 0;
        result = delete_key(handle);
    }
    int16_t ended = end_write_bracket(handle, result);
    return ended != 0 ? ended : result;
}

}  // namespace nol

extern "C" {

int16_t __CDLT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::delete_item(handle);
}

int16_t DELKEY(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::delete_key(handle);
}

int16_t DELCUR(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::delete_current(handle);
}

int16_t KYSDEL(IDXFILE* handle, uint8_t* entry, int32_t nodenum) {
    NOL_API_GUARD;
    int16_t rc = nol::remove_item(handle, entry, nodenum);
    return rc < 0 ? int16_t{-1} : rc;
}

int16_t DELNDE(uint8_t* entry, IDXFILE* handle, int16_t dbyte) {
    NOL_API_GUARD;
    int16_t rc = nol::remove_run_in_leaf(entry, handle, dbyte);
    return rc == nol::kRunDamaged ? int16_t{-1} : rc;
}

void KDEL(uint8_t* entry, NODEBUF* node) {
    NOL_API_GUARD;
    nol::remove_entry(entry, node);
}

}  // extern "C"
