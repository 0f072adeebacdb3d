// Deletion: removing a stored item (all its pieces, even across leaves)
// and, for files opened by the database layer (dbmode 1), taking emptied
// nodes out of the tree and putting them on the free-node list.
//
// Nodes are never rebalanced: a leaf goes only when it holds nothing, an
// interior node only when it has no child of its own left. The repair
// works in the handle's del* fields and the search path; srchbuf holds the
// node being changed and workbuf a neighbour. Positions of the handle's
// cursors on a freed leaf move to a neighbouring leaf, so that none names
// a free node.
//
// A damaged tree (a child not found where the path says, levels or counts
// that do not fit, sibling chains that loop) ends the removal with -30 in
// bounded time; failed reads and writes end it with their own status, and
// so does a run of pieces that goes on past the last leaf (-4). Nothing is
// undone after a failure.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

// A cursor position (leaf and index) that must follow a leaf being freed.
struct LeafPosition {
    int32_t node;
    int16_t index;
};

// A failure may leave srchbuf holding an image that was changed but never
// written; this makes sure it does not pass for the node's contents.
void forget_search_buffer();

// KDEL: removes one entry from a node image and zeroes the freed tail.
// False, with nothing changed, when the entry does not lie inside the
// node's used area.
bool remove_entry(uint8_t* entry, NODEBUF* node);

// DELNDE for the leaf in srchbuf. -1 the run ended, >= 0 the leaf ran out
// first (the dbyte of the last piece removed), kRunDamaged the leaf's
// entries do not add up.
inline constexpr int16_t kRunDamaged = -2;
int16_t remove_run_in_leaf(uint8_t* entry, IDXFILE* handle, int16_t dbyte);

// KYSDEL: 0, 1 when the run went on into further leaves, else the status
// of the step that failed (-30 for damage, -4 when the leaf chain ends
// inside the run). The cursor of reqkeynum ends on the entry before the
// item.
int16_t remove_item(IDXFILE* handle, uint8_t* entry, int32_t leaf);

// __CDLT: removes the item the request fields name, in a write bracket.
int16_t delete_item(IDXFILE* handle);

// DELKEY and DELCUR; also stored in status.
int16_t delete_key(IDXFILE* handle);
int16_t delete_current(IDXFILE* handle);

// The dbmode 1 repair (unlink.cpp). `home`, when given, is a position that
// is moved like the handle's cursors if its leaf is freed.
int16_t repair_tree(IDXFILE* handle, int32_t leaf, LeafPosition* home);  // DELTREE
int16_t patch_leaf(IDXFILE* handle, LeafPosition* home);                  // PATCHLEAF
int16_t remove_upward(IDXFILE* handle);                                   // DELUPTREE
int16_t patch_interior(IDXFILE* handle);                                  // PATCHINODE
int16_t propagate_upward(IDXFILE* handle);                                // PROPUPTREE

// SCANDKEY: the entry of an interior node whose child is `child`, or null;
// *index gets its number when given. Mode 0 passes over the link entry of
// a node with a right sibling and sets delprop.
uint8_t* find_child_entry(IDXFILE* handle, NODEBUF* node, int32_t child, int mode,
                          int* index = nullptr);

}  // namespace nol
