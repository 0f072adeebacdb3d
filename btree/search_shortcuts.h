// What the tree search (search.cpp) and its shortcuts (search_shortcuts.cpp)
// share. Only the search uses these.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "storage/layout.h"

namespace nol {

enum class Fill { Ok, Damaged, Beyond };

// Collects the starts of entries 0..count-1 of the node at base into
// table, and the position after the last one into table[count]. Damaged
// when an entry is too short to hold its header or the chain reaches the
// limit: the end of the spill area for a node buffer. A cache image has
// no spill area: there the limit is the end of the image, and reaching it
// is Beyond, for the caller to scan a copy with its spill area instead.
Fill fill_table(uint8_t* base, uint8_t** table, int count, int header, int limit);

// fill_table for an interior image in the cache, through a table kept
// while its buffer holds the same image: *offs receives the offsets of
// entries 0..n in the image.
Fill fill_cached_table(const NODEIMAGE* img, int n, const uint16_t** offs);

// Node n for reading only (the cache's own image); null when the number
// names no node slot or the read fails.
const NODEIMAGE* peek_checked(IDXFILE* handle, int32_t node);

// The unique add's memo (see SameKeySearch): whether the next descent is
// to be remembered; a descent that took the same way for every target of
// its key remembered; whether the remembered one stands for this search
// (used once); the arming dropped after a search; and the check that the
// memo is armed only inside a unique add.
bool memo_armed();
void remember_descent(IDXFILE* handle, int keynum, const void* key, int32_t leaf);
bool take_memo(const IDXFILE* handle, int keynum, const void* key);
void disarm_memo();
void check_memo_scope();

// The interior part of a descent remembered for a later search of the
// same target (a record's image found, then changed or deleted by value):
// at each level the node, its cache buffer and the buffer's version when
// it was scanned, and the child taken; and what the last interior scan
// left in lastcmp and lastkeycmp. A scan of the same image for the same
// target takes the same child, so a level whose buffer still holds that
// version needs no scan; the nodes are still fetched as the plain descent
// fetches them, which keeps the cache's order and its reads.
struct PathStep {
    int32_t node;
    const KRBCB* buf;
    uint32_t version;
    int32_t child;
};
struct RememberedPath {
    PathStep steps[kMaxLevels];  // by level, 1..levels-1
    int16_t lastcmp = 0;
    int16_t lastkeycmp = 0;
};

// The path last remembered for this handle, key number and target (the
// key bytes, record value and piece, under the same key type and search
// mode), for a tree of the handle's height; null when there is none.
const RememberedPath* path_for(const IDXFILE* handle, int keynum, const void* key, int32_t rcval,
                               int dbyte);
// Whether the interior node img, fetched as node n, is the image the step
// was taken on.
bool same_image(const PathStep& step, int32_t n, const NODEIMAGE* img);
// Whether descents are to be remembered now (see SearchAgainScope), and
// whether any path is remembered at all: asked by every descent.
extern int g_remembering;
extern bool g_paths_kept;
inline bool remembering_paths() { return g_remembering > 0; }
inline bool paths_kept() { return g_paths_kept; }
// Remembers the steps (by level) of a descent that scanned every level in
// the cache and moved to no sibling.
void remember_path(const IDXFILE* handle, int keynum, const void* key, int32_t rcval, int dbyte,
                   const PathStep* steps, int16_t lastcmp, int16_t lastkeycmp);

// The search buffer holds this handle's rightmost leaf, last reached for
// this key number: a target past its last entry is settled there.
bool fast_path_applies(const IDXFILE* handle, int keynum);

}  // namespace nol
