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

#include <cstdint>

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
// next_key or prev_key (direction 1 or -1) of reqkeynum's position, record
// c, when step_in_order gave t for this step and nothing touched the
// search buffer since: the same effects, without finding the leaf and the
// entry again. False, with nothing changed, when the leaf would not pass
// the step's own checks (the general step reports them).
bool step_known(IDXFILE* handle, KRCURSOR* c, const LeafTable& t, int direction);
// Whether next_key or prev_key (direction 1 or -1) of reqkeynum's position
// on an exclusive file, record c, goes straight on into the next leaf to
// the right or left: the search buffer holds c's leaf, which passes the
// step's checks, and c stands on its last (first) entry.
bool step_crosses(IDXFILE* handle, const KRCURSOR& c, int direction);
// That step, with the effects of next_key or prev_key; the entry reached
// is measured through the walk's table of its leaf.
int16_t cross_known(IDXFILE* handle, KRCURSOR* c, int direction);
int16_t get_data(IDXFILE* handle, void* buffer, int size);

}  // namespace nol
