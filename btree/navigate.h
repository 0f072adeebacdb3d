// Sequential navigation: stepping a key number's position one entry
// forward or backward along the leaf chain, and joining the pieces of an
// item.
//
// The leaf steps return a status: 0 with the entry reached in *entry (null
// when there is none in that direction), or a negative status when a read
// failed or the leaf chain is damaged (a sibling that is not a leaf or
// names no node, or more empty leaves than the file has nodes). A failed
// step leaves the cursor where it was.
#pragma once

#include <noldb3.h>

#include <algorithm>
#include <cstdint>

#include "btree/cursor.h"
#include "btree/keys.h"
#include "storage/handle.h"

namespace nol {

struct LeafTable;
class CursorRef;

// The leaf of the cursor's position into the search buffer, as
// read_cursor_leaf does: -30 when the cursor names no node in use or the
// node is not a sound leaf. A search buffer that already holds that node
// of this handle is what the node read would keep, so it is not asked.
int16_t load_cursor_leaf(IDXFILE* handle, const CursorRef& cur);

// NEXT: the first entry of the next leaf to the right that has entries,
// or the first position of the last leaf when all of them are empty.
int16_t next_leaf(IDXFILE* handle, int keynum, uint8_t** entry);
// PREV: the last entry of the nearest leaf to the left that has entries.
int16_t prev_leaf(IDXFILE* handle, int keynum, uint8_t** entry);
// GETNXTKEY and GETPREV: the entry after / before the cursor's position;
// the search buffer holds the cursor's leaf.
int16_t next_entry(IDXFILE* handle, int keynum, uint8_t** entry);
int16_t prev_entry(IDXFILE* handle, int keynum, uint8_t** entry);

// NEXTKEY and PREVKEY. known: the walk's table of the leaf in the search
// buffer, from step_in_order for this step, or null.
int16_t next_key(IDXFILE* handle, const LeafTable* known = nullptr);
int16_t prev_key(IDXFILE* handle, const LeafTable* known = nullptr);
// Whether next_key or prev_key (direction 1 or -1) of reqkeynum's position
// on an exclusive file, record c, goes straight on into the next leaf to
// the right or left: the search buffer holds c's leaf, which passes the
// step's checks, and c stands on its last (first) entry.
bool step_crosses(IDXFILE* handle, const KRCURSOR& c, int direction);
// That step, with the effects of next_key or prev_key; the entry reached
// is measured through the walk's table of its leaf.
int16_t cross_known(IDXFILE* handle, KRCURSOR* c, int direction);
int16_t get_data(IDXFILE* handle, void* buffer, int size);

// What a step asks of the leaf it stands in.
inline bool sound_leaf(const NODEIMAGE& img) {
    return img.level == 0 && img.nentries >= 0 && img.nentries <= kMaxEntries;
}

// What a step does to make a present entry current when the walk's table
// measured reqkeynum's key in it: keylen bytes, 0 to curkey's size, inside
// e. c is reqkeynum's record.
[[gnu::always_inline]] inline void take_entry(IDXFILE* handle, KRCURSOR* c, const uint8_t* e,
                                              int keylen) {
    move_data(e, handle, keylen);
    c->indx = entry_keynum(e);
    save_entry(c, e, keylen, handle->byteorder);
    handle->status = 0;
    handle->reqkey = handle->curkeybuf;
    c->delflag = 0;
}

// get_data, its common case (an item of one piece on an exclusive file)
// inline.
[[gnu::always_inline]] inline int16_t get_data_inline(IDXFILE* handle, void* buffer, int size) {
    const int len = handle->reqdatalen;
    const int16_t d = handle->reqdbyte;
    if (is_shared(handle) || buffer == nullptr || size <= 0 || len <= 0 ||
        handle->reqdata == nullptr || d < kLastPiece || piece_of(d) != 0)
        return get_data(handle, buffer, size);
    handle->srchmode = 0;
    const int n = std::min(len, size);
    move_short(buffer, handle->reqdata, static_cast<size_t>(n));
    handle->reqdatalen = static_cast<int16_t>(n);
    handle->retdatalen = static_cast<int16_t>(len);
    return 0;
}

}  // namespace nol
