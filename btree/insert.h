// Adding items and pieces to the tree, and the node splits and node
// allocation that insertion needs. The deletion code reuses the split loop
// and the free-node list routines.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "storage/layout.h"

namespace nol {

// ___CADD: the add of one whole item described by the request fields;
// __CADD stores its arguments there first.
int16_t add_item(IDXFILE* handle, int mode);
int16_t add_item(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval,
                 const void* data, int16_t datalen, int16_t mode);

// ADDKEY: the add of one piece (request fields and reqdbyte). `pieces` is
// the size of the whole item, so that a replace can make sure the new item
// fits on the disk before the old one goes. *touched is set once the tree
// may have changed. A keylen of 0 or more is the request key's length,
// measured by the caller; -1 has it measured.
int16_t add_piece(IDXFILE* handle, int mode, int pieces, bool* touched, int keylen = -1);

// INSRTKEY: inserts a leaf entry into `node` (holding leaf `nodenum`) at
// `pos`, index `keyidx`, splits as needed and writes the nodes. *touched as
// above. A keylen of 0 or more is the entry's key length under reqkeynum's
// type, known from building it; -1 has it measured.
int16_t insert_leaf(uint8_t* entry, NODEBUF* node, uint8_t* pos, int32_t nodenum,
                    IDXFILE* handle, int keyidx, bool* touched, int keylen = -1);

// INSRTIKEY: the split loop for an entry the caller already put at `pos`.
int16_t split_loop(NODEBUF* node, uint8_t* pos, int32_t nodenum, IDXFILE* handle, bool upper);

// ADDATA. False (node unchanged) when pos lies outside the used entry area
// or the entry would run past the spill area.
bool add_entry(const uint8_t* entry, NODEBUF* node, uint8_t* pos);

// FINDSPLT: the last entry that stays in the left node and their count;
// null for a damaged entry chain.
uint8_t* find_split(NODEBUF* node, int* kept);

// CREATNAB: moves the tail of `node` into `newnode`; the split entry, or
// null for a damaged node.
uint8_t* make_neighbour(IDXFILE* handle, NODEBUF* node, NODEBUF* newnode);

// GTNWNDE: a node number from the free-node list or the end of the tree.
// 0, -4 (read or header write failed), -8 (no slot reserved for it) or -31
// (free list damaged); nothing changes on failure.
int16_t new_node(IDXFILE* handle, int32_t* node);

// Checks the first `depth` nodes of the free-node list: in range, marked
// free, no node twice. 0, -4 or -31.
int16_t check_free_list(IDXFILE* handle, int depth);

// SETHFREE. 0, -2 for a node number that is not a used node, or the
// status of the header write.
int16_t make_free(IDXFILE* handle, NODEBUF* node, int32_t nodenum);

// CREATRT: an empty node; leftmost and level are left alone.
void make_empty(NODEBUF* node);

// SCANIKEY: where a separator for the right half of `child` goes: after
// the first pointer to child, else the end of the entries.
uint8_t* separator_slot(IDXFILE* handle, NODEBUF* node, int32_t child);

// Makes sure `spare` zeroed node slots lie beyond nextnde (EXTENDFILE for
// a given count). 0 or the disk status.
int16_t reserve_slots(IDXFILE* handle, int64_t spare);

}  // namespace nol
