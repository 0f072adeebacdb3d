// The walk's table of the leaf in the search buffer: where each entry
// starts, the length of a key number's key in it as a step records it in
// a cursor, and whether it follows the entry before it in entry order.
// It is built by a walk's step and kept while the buffer holds the same
// image (leaf_stamp), so that a step inside a leaf whose entries are in
// order needs no key comparison, no walk of the entry chain and no
// measure of the key.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "btree/node.h"

namespace nol {

struct LeafTable {
    static constexpr uint8_t kUnrecorded = 0xFF;  // a key a step would not record
    int count = 0;  // entries from the first whose chain is sound
    uint16_t off[kMaxEntries] = {};
    uint8_t keylen[kMaxEntries] = {};
    uint64_t after[(kMaxEntries + 63) / 64] = {};  // bit i: entry i follows entry i - 1

    bool follows(int i) const { return (after[i / 64] >> (i % 64) & 1) != 0; }
};

// The table of the leaf in the search buffer when one step of keynum's
// position (record c) is sure to move strictly on in entry order: forward
// (direction 1) from an item's last piece to the next entry of the leaf,
// or backward (-1) onto a piece 0 just before it. That holds when c names
// the entry it stands on just as a step records it, both entries are
// keynum's, and the later one sorts after the earlier under keynum's key
// type. Null otherwise. Builds the table when the buffer holds c's leaf;
// it serves the step (next_key, prev_key) if nothing touches the buffer
// first. The caller has ruled out a stale position.
//
// loaded_from: the cache buffer the search buffer was read from just now
// (last_read_source), or null. A table is also kept for the cache
// buffer's image it was built from, while that buffer's version stays, so
// that a walk whose leaf was read again (a data-file step, after the read
// of its record) does not build it again.
const LeafTable* step_in_order(IDXFILE* handle, int keynum, const KRCURSOR& c, int direction,
                               const KRBCB* loaded_from = nullptr);

// next_key or prev_key (direction 1 or -1) of reqkeynum's position, record
// c, then get_data into buffer (its result in *result), when the search
// buffer holds c's leaf of handle's and step_in_order would give the
// leaf's table for this step (loaded_from as for it): the same effects,
// without finding the leaf and the entry again. False, with nothing
// changed, when the step is not known to move on in order or the leaf
// would not pass the step's own checks (the general step reports them).
bool step_known(IDXFILE* handle, KRCURSOR* c, int direction, const KRBCB* loaded_from,
                void* buffer, int size, int16_t* result);

// The table of the leaf of handle's that the search buffer holds, kept or
// built; loaded_from as for step_in_order.
const LeafTable& leaf_table(IDXFILE* handle, int keynum, const KRBCB* loaded_from);

}  // namespace nol
