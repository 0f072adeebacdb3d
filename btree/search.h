// Tree search: descent from the root (or the shortcut through the cached
// rightmost leaf) to the first leaf entry not less than a target, the
// scans of one interior node and one leaf, and making the entry found the
// handle's current entry.
//
// A damaged file ends a search with failure in bounded time: every node
// number followed must name a slot of the file, levels must descend one
// by one from the root, sibling moves are bounded by the file's node
// count, and entry chains and compared keys must stay inside their node.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "btree/node.h"
#include "storage/nodecache.h"

namespace nol {

// Search status of FINDKEY and KRCURKEY.
inline constexpr int16_t kFoundExact = 0;    // the target entry itself
inline constexpr int16_t kFoundSameKey = 1;  // same key, greater record value or piece
inline constexpr int16_t kFoundGreater = 2;  // greater key, or a higher key number
inline constexpr int16_t kFoundNone = -1;    // nothing at or after the target

// The next descent is remembered so that the search after it, for the
// same key number and key, can take its leaf instead of descending again
// when that reads the same nodes (a unique add: the search for the key,
// then for its place). The search after the next one forgets it; forget
// also drops it at once. Only a SameKeySearch arms and disarms it.
void expect_same_key_search();
void forget_same_key_search();

// Armed for the life of the scope: a unique add, from its search for the
// key to the end of its add.
class SameKeySearch {
public:
    SameKeySearch() { expect_same_key_search(); }
    ~SameKeySearch() { forget_same_key_search(); }
    SameKeySearch(const SameKeySearch&) = delete;
    SameKeySearch& operator=(const SameKeySearch&) = delete;
};

// Reads node n of the handle's file into buf. -30 for a number that names
// no node slot, else the node cache's status. With guess, as
// node_read_guessed.
int16_t read_node_checked(IDXFILE* handle, NODEBUF* buf, int32_t node,
                          uint32_t* guess = nullptr);

// Reads the leaf of keynum's position into the search buffer: -30 when
// the cursor names no node or the node is not a sound leaf.
int16_t read_cursor_leaf(IDXFILE* handle, int keynum);

// Entry number `index` of the leaf in the search buffer; null when the
// index is outside 0..nentries-1. *damaged is set (and null returned)
// when the entry chain up to it is not sound.
uint8_t* leaf_entry(int index, bool* damaged);

// The leaf in the search buffer is about to change in place: where its
// entries start is no longer known (leaf_entry walks from the start).
void leaf_changed();

// What the search buffer holds, as far as can be told without looking:
// two equal stamps mean the same image of the same node. Node reads past
// the search buffer, node writes and edits in place (leaf_changed) all
// change it, and so does an entry count or free space that differs.
struct LeafStamp {
    const IDXFILE* handle = nullptr;
    int16_t fd = -1;
    int32_t node = -1;
    uint64_t epoch = 0;
    uint64_t edits = 0;
    int16_t nentries = -1;
    int16_t freebytes = -1;
    bool operator==(const LeafStamp&) const = default;
};
extern uint64_t g_leaf_edits;  // edits in place, counted by leaf_changed
inline LeafStamp leaf_stamp() {
    const NODEBUF& sb = g_srchbuf;
    return {sb.ownerhandle,    sb.ownerfd,         sb.ownernde, cache_epoch(), g_leaf_edits,
            sb.image.nentries, sb.image.freebytes};
}

// Whether a position names an entry of the leaf in the search buffer:
// not null, not the zero tail, and the leaf is not empty.
inline bool leaf_entry_present(const uint8_t* entry) {
    return !entry_absent(entry) && g_srchbuf.image.nentries > 0;
}

// TREESRCH; *index (may be null) receives the position's index.
uint8_t* tree_search(IDXFILE* handle, int keynum, const void* key, int32_t rcval, int dbyte,
                     int16_t* index = nullptr);
int32_t scan_interior(NODEBUF* node, int keynum, const void* key, int32_t rcval, int dbyte,
                      IDXFILE* handle);
uint8_t* scan_leaf(NODEBUF* node, int keynum, const void* key, int32_t rcval, int dbyte,
                   int16_t* index, IDXFILE* handle);

int16_t find_key(IDXFILE* handle);
int16_t set_parm(IDXFILE* handle, uint8_t* entry);
void set_null(IDXFILE* handle);
int16_t current_key(IDXFILE* handle);

}  // namespace nol
