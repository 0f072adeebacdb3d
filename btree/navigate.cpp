// Stepping through the leaves, re-finding a stale position by key, and
// joining the pieces of an item.
#include "btree/navigate.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "btree/cursor.h"
#include "btree/keys.h"
#include "btree/leaf_order.h"
#include "btree/node.h"
#include "btree/request_scope.h"
#include "btree/search.h"
#include "multiuser/bracket_hooks.h"
#include "storage/handle.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

// The position of a cursor, kept so that a failed step can put it back.
struct Place {
    int32_t node;
    int16_t idx;
};

Place place_of(const CursorRef& cur) { return {cur.ndenum(), cur.keyidx()}; }

void put_back(const CursorRef& cur, Place p) {
    cur.set_ndenum(p.node);
    cur.set_keyidx(p.idx);
}

// An entry of the leaf in the search buffer as the walk's table of it
// knows it: where it starts, which leaf_entry would reach, and the length
// of reqkeynum's key in it (-1 unknown). Entry null when not known.
struct KnownEntry {
    uint8_t* entry = nullptr;
    int keylen = -1;
};
KnownEntry known_entry(const LeafTable* t, int index) {
    if (t == nullptr || index < 0 || index >= t->count) return {};
    const int len = t->keylen[index] == LeafTable::kUnrecorded ? -1 : t->keylen[index];
    return {node_bytes(&g_srchbuf.image) + t->off[index], len};
}

// Moves the search buffer one leaf to the left or right; the cursor
// follows. Every node met must be a leaf.
int16_t step_leaf(IDXFILE* handle, const CursorRef& cur, int32_t to) {
    cur.set_ndenum(to);
    int16_t rc = read_node_checked(handle, &g_srchbuf, to);
    if (rc == 0 && !sound_leaf(g_srchbuf.image)) rc = found_damage();
    return rc;
}

// Makes a leaf entry reached by a step current: the common end of the
// forward and backward steps. cur is reqkeynum's; keylen the length of its
// key in e when known, else -1.
int16_t take_step(IDXFILE* handle, const CursorRef& cur, uint8_t* e, int indx_if_none,
                  int keylen = -1) {
    int16_t st;
    if (leaf_entry_present(e)) {
        if (keylen >= 0 && keylen <= kCurKeyLen && cur.record() != nullptr) {
            take_entry(handle, cur.record(), e, keylen);
            return 0;
        }
        if (keylen >= 0) {
            move_data(e, handle, keylen);
        } else {
            move_data(e, handle);
            // Data after the key means the key, measured under reqkeynum's
            // type, ended inside the entry (data_len: entlen - keylen - kEntryHeader).
            keylen = handle->reqdatalen > 0 ? e[kEntLen] - kEntryHeader - handle->reqdatalen : -1;
        }
        cur.set_indx(entry_keynum(e));
        set_cur_key(handle, cur.record(), e, keylen);
        st = 0;
        handle->status = 0;
    } else {
        cur.set_indx(static_cast<int16_t>(indx_if_none));
        set_null(handle);
        st = -1;
    }
    handle->reqkey = handle->curkeybuf;
    cur.set_delflag(0);
    return st;
}

}  // namespace

int16_t load_cursor_leaf(IDXFILE* handle, const CursorRef& cur) {
    const int32_t node = cur.ndenum();
    const NODEBUF& sb = g_srchbuf;
    if (!node_in_use(handle, node)) return found_damage();
    if (!holds_node(&sb, handle, node)) {
        int16_t rc = node_read(handle, &g_srchbuf, node);
        if (rc != 0) return rc;
    }
    return sound_leaf(sb.image) ? int16_t{0} : found_damage();
}

namespace {

// The read bracket of an exclusive file takes no lock and never fails.
int16_t start_read(IDXFILE* handle) { return is_shared(handle) ? start_read_bracket(handle) : 0; }
int16_t end_read(IDXFILE* handle) { return is_shared(handle) ? end_read_bracket(handle) : 0; }

int16_t walk_right(IDXFILE* handle, const CursorRef& cur, uint8_t** entry) {
    *entry = nullptr;
    NODEBUF* sb = &g_srchbuf;
    if (sb->image.rightnde < 0) return 0;
    const Place from = place_of(cur);
    cur.set_keyidx(0);
    handle->pathkey = -1;
    int16_t rc = 0;
    // A sound level holds no leaf twice, so a walk longer than the file's
    // node count follows a loop.
    for (int32_t steps = 0; sb->image.rightnde >= 0; ++steps) {
        rc = steps < handle->nodecount ? step_leaf(handle, cur, sb->image.rightnde)
                                       : found_damage();
        if (rc != 0) {
            put_back(cur, from);
            return rc;
        }
        if (sb->image.nentries > 0) break;
    }
    *entry = node_bytes(&sb->image) + kNodeEntries;
    return 0;
}

int16_t walk_left(IDXFILE* handle, const CursorRef& cur, uint8_t** entry) {
    *entry = nullptr;
    NODEBUF* sb = &g_srchbuf;
    if (sb->image.leftnde < 0) return 0;
    const Place from = place_of(cur);
    cur.set_keyidx(0);
    handle->pathkey = -1;
    for (int32_t steps = 0;; ++steps) {
        if (sb->image.leftnde < 0) return 0;  // only empty leaves to the left
        int16_t rc = steps < handle->nodecount ? step_leaf(handle, cur, sb->image.leftnde)
                                               : found_damage();
        if (rc != 0) {
            put_back(cur, from);
            return rc;
        }
        if (sb->image.nentries > 0) break;
    }
    const int last = sb->image.nentries - 1;
    cur.set_keyidx(static_cast<int16_t>(last));
    bool damaged = false;
    *entry = leaf_entry(last, &damaged);
    if (damaged) {
        put_back(cur, from);
        return found_damage();
    }
    return 0;
}

// The steps: *entry the entry reached; with the walk's table of the leaf,
// *keylen the length of reqkeynum's key in it when the table knows it.
int16_t step_forward(IDXFILE* handle, const CursorRef& cur, uint8_t** entry,
                     const LeafTable* table = nullptr, int* keylen = nullptr) {
    *entry = nullptr;
    const int n = g_srchbuf.image.nentries;
    const Place from = place_of(cur);
    int idx = from.idx + 1;
    if (idx < 0) idx = 0;
    if (idx >= n) {
        // Past this leaf the position rests at its end, however often it
        // is stepped, so that a step back still finds the last entry.
        cur.set_keyidx(static_cast<int16_t>(n));
        int16_t rc = walk_right(handle, cur, entry);
        if (rc != 0) put_back(cur, from);
        return rc;
    }
    bool damaged = false;
    const KnownEntry known = known_entry(table, idx);
    *entry = known.entry != nullptr ? known.entry : leaf_entry(idx, &damaged);
    if (damaged) return found_damage();
    if (keylen != nullptr) *keylen = known.keylen;
    cur.set_keyidx(static_cast<int16_t>(idx));
    return 0;
}

int16_t step_back(IDXFILE* handle, const CursorRef& cur, uint8_t** entry,
                  const LeafTable* table = nullptr, int* keylen = nullptr) {
    *entry = nullptr;
    const NODEIMAGE& img = g_srchbuf.image;
    const Place from = place_of(cur);
    int i = from.idx;
    if (i > img.nentries) i = img.nentries;  // rests past the end of the leaf
    if (i < -1) i = -1;
    if (i == -1 && img.leftnde < 0) return 0;
    if (i != -1) {
        cur.set_keyidx(static_cast<int16_t>(i - 1));
        if (i != 0) {
            bool damaged = false;
            const KnownEntry known = known_entry(table, i - 1);
            *entry = known.entry != nullptr ? known.entry : leaf_entry(i - 1, &damaged);
            if (damaged) {
                put_back(cur, from);
                return found_damage();
            }
            if (keylen != nullptr) *keylen = known.keylen;
            return 0;
        }
    }
    int16_t rc = walk_left(handle, cur, entry);
    if (rc != 0) put_back(cur, from);
    return rc;
}

// A shared file changed since the position was taken: its node and index
// are not trusted, so the entry after it is searched for by its saved key,
// record value and piece.
int16_t refind_next(IDXFILE* handle, int keynum) {
    uint8_t key[kKeyRoom] = {};
    get_cur_key(handle, keynum, key);
    const int d = static_cast<uint8_t>(cur_dbyte(handle, keynum));
    const int32_t r = cur_rcval(handle, keynum);

    // A failed search leaves the current entry and the stale mark, and
    // reqkey must not be left on this frame's buffer.
    RequestScope request(handle, kReqKey | kReqRcval | kReqDbyte);
    handle->reqkey = key;
    if ((d & kPieceMask) < kPieceMask) {
        handle->reqrcval = r;
        handle->reqdbyte = static_cast<int16_t>(d + 1);
    } else {
        if (r < INT32_MAX) {
            handle->reqrcval = r + 1;
        } else {
            key_incr(handle, keynum, key_type(handle, keynum), key);
            // Record values are signed: the smallest one after a new key.
            handle->reqrcval = INT32_MIN;
        }
        handle->reqdbyte = 0;
    }
    int16_t st = find_key(handle);
    if (st < kFoundNone) return st;
    request.keep();
    set_cur_updkeyinfo(handle, keynum, 0);
    return st;
}

// Whether the entry just made current continues the item whose first
// piece had `key` and `rcval` under keynum.
bool continues_item(IDXFILE* handle, int keynum, const uint8_t* key, int32_t rcval) {
    if (cur_indx(handle, keynum) != keynum || handle->reqrcval != rcval) return false;
    // Types without layout have no key to tell items apart.
    if (key_len(handle, keynum, key) == 0) return true;
    return key_cmp(handle, keynum, key_type(handle, keynum), handle->curkeybuf, key) == 0;
}

}  // namespace

// The first record access of each comes after the same tests as before the
// record was looked up once: a step that ends at once creates none.
int16_t next_leaf(IDXFILE* handle, int keynum, uint8_t** entry) {
    *entry = nullptr;
    if (g_srchbuf.image.rightnde < 0) return 0;
    return walk_right(handle, CursorRef(handle, keynum), entry);
}

int16_t prev_leaf(IDXFILE* handle, int keynum, uint8_t** entry) {
    *entry = nullptr;
    if (g_srchbuf.image.leftnde < 0) return 0;
    return walk_left(handle, CursorRef(handle, keynum), entry);
}

int16_t next_entry(IDXFILE* handle, int keynum, uint8_t** entry) {
    return step_forward(handle, CursorRef(handle, keynum), entry);
}

int16_t prev_entry(IDXFILE* handle, int keynum, uint8_t** entry) {
    return step_back(handle, CursorRef(handle, keynum), entry);
}

int16_t next_key(IDXFILE* handle, const LeafTable* known) {
    const int keynum = handle->reqkeynum;
    if (is_shared(handle) && cur_updkeyinfo(handle, keynum) != 0)
        return refind_next(handle, keynum);
    const CursorRef cur(handle, keynum);
    int16_t rc = load_cursor_leaf(handle, cur);
    uint8_t* e = nullptr;
    int keylen = -1;
    if (rc == 0) rc = step_forward(handle, cur, &e, known, &keylen);
    if (rc != 0) {
        handle->status = rc;
        return rc;
    }
    return take_step(handle, cur, e, cur.indx() + 1, keylen);
}

bool step_crosses(IDXFILE* handle, const KRCURSOR& c, int direction) {
    const NODEIMAGE& img = g_srchbuf.image;
    if (!holds_node(&g_srchbuf, handle, c.ndenum) || !sound_leaf(img) ||
        !node_in_use(handle, cursor_node(handle, c.ndenum)))
        return false;
    return direction > 0 ? c.keyidx >= 0 && c.keyidx == img.nentries - 1 && img.rightnde >= 0
                         : c.keyidx == 0 && img.leftnde >= 0;
}

int16_t cross_known(IDXFILE* handle, KRCURSOR* c, int direction) {
    const CursorRef cur(handle, c);
    uint8_t* e = nullptr;
    const int16_t rc = direction > 0 ? step_forward(handle, cur, &e) : step_back(handle, cur, &e);
    if (rc != 0) {
        handle->status = rc;
        return rc;
    }
    int keylen = -1;
    if (e != nullptr && holds_node(&g_srchbuf, handle, c->ndenum)) {
        const LeafTable& t = leaf_table(handle, handle->reqkeynum, last_read_source());
        if (const KnownEntry known = known_entry(&t, c->keyidx); known.entry == e)
            keylen = known.keylen;
    }
    return take_step(handle, cur, e, cur.indx() + direction, keylen);
}

int16_t prev_key(IDXFILE* handle, const LeafTable* known) {
    const int keynum = handle->reqkeynum;
    if (cur_delflag(handle, keynum) == 1 && cur_keyidx(handle, keynum) >= 0) {
        // The entry before the deleted one is at the position already.
        set_cur_delflag(handle, keynum, 0);
        return current_key(handle);
    }
    const CursorRef cur(handle, keynum);
    int16_t rc = load_cursor_leaf(handle, cur);
    uint8_t* e = nullptr;
    int keylen = -1;
    if (rc == 0) rc = step_back(handle, cur, &e, known, &keylen);
    if (rc != 0) {
        handle->status = rc;
        return rc;
    }
    return take_step(handle, cur, e, cur.indx() - 1, keylen);
}

namespace {

// The data of an item of one piece: no step is taken, so the position and
// the current entry need no saving. Inside the read bracket.
int16_t get_one_piece(IDXFILE* handle, void* buffer, int size) {
    const int len = handle->reqdata != nullptr ? handle->reqdatalen : 0;
    if (len > 0) move_short(buffer, handle->reqdata, static_cast<size_t>(std::min(len, size)));
    handle->reqdatalen = static_cast<int16_t>(std::min(len, size));
    handle->retdatalen = static_cast<int16_t>(len);
    int16_t end = end_read(handle);
    if (end != 0) return end;
    return piece_of(handle->reqdbyte) != 0 ? found_damage(KR_PIECEORDER) : int16_t{0};
}

// The data of an item of several pieces, joined by stepping through them;
// the position and the current entry are put back afterwards. Inside the
// read bracket.
[[gnu::noinline]] int16_t join_pieces(IDXFILE* handle, void* buffer, int size) {
    const int keynum = handle->reqkeynum;
    bool broken = piece_of(handle->reqdbyte) != 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int total = 0;
    bool copying = true;
    int16_t last_dbyte = handle->reqdbyte;
    {
        const CursorSnapshot position(handle, keynum);
        const RequestScope first(handle, kReqStatus | kReqKey | kReqData | kReqRcval | kReqCurkey);
        const int32_t rcval = handle->reqrcval;
        for (;;) {
            const int len =
                handle->reqdata != nullptr && handle->reqdatalen > 0 ? handle->reqdatalen : 0;
            total += len;
            if (copying) {
                int n = total > size ? size - (total - len) : len;
                if (n > 0) std::memcpy(out, handle->reqdata, static_cast<size_t>(n));
                out += n;
                copying = total <= size;
            }
            last_dbyte = handle->reqdbyte;
            if (handle->reqdbyte >= kLastPiece) break;
            const int p = handle->reqdbyte;
            // A step that fails, or lands on anything but the next piece of
            // this item, ends the item: other entries' data are never joined.
            if (next_key(handle) < 0 || !continues_item(handle, keynum, first.curkey(), rcval) ||
                piece_of(handle->reqdbyte) != p + 1) {
                broken = true;
                break;
            }
        }
    }
    handle->reqdatalen = static_cast<int16_t>(copying ? total : size);
    handle->retdatalen = static_cast<int16_t>(total);
    handle->reqdbyte = last_dbyte;

    int16_t end = end_read(handle);
    if (end != 0) return end;
    return broken ? found_damage(KR_PIECEORDER) : int16_t{0};
}

}  // namespace

int16_t get_data(IDXFILE* handle, void* buffer, int size) {
    handle->srchmode = 0;
    // Without a buffer nothing can be copied.
    if (buffer == nullptr || size < 0) size = 0;
    if (handle->reqdatalen <= 0 || size == 0) {
        handle->retdatalen = 0;
        handle->reqdatalen = 0;  // the bytes copied
        return 0;
    }
    if (start_read(handle) != 0) return KR_BUSY;
    if (handle->reqdbyte >= kLastPiece) return get_one_piece(handle, buffer, size);
    return join_pieces(handle, buffer, size);
}

}  // namespace nol

extern "C" {

uint8_t* NEXT(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    uint8_t* e = nullptr;
    return nol::next_leaf(handle, keynum, &e) == 0 ? e : nullptr;
}

uint8_t* PREV(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    uint8_t* e = nullptr;
    return nol::prev_leaf(handle, keynum, &e) == 0 ? e : nullptr;
}

uint8_t* GETNXTKEY(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    uint8_t* e = nullptr;
    return nol::next_entry(handle, keynum, &e) == 0 ? e : nullptr;
}

uint8_t* GETPREV(IDXFILE* handle, int16_t keynum) {
    NOL_API_GUARD;
    uint8_t* e = nullptr;
    return nol::prev_entry(handle, keynum, &e) == 0 ? e : nullptr;
}

int16_t NEXTKEY(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::next_key(handle);
}

int16_t PREVKEY(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::prev_key(handle);
}

int16_t KRGETDATA(IDXFILE* handle, void* buffer, int16_t size) {
    NOL_API_GUARD;
    return nol::get_data(handle, buffer, size);
}

}  // extern "C"
