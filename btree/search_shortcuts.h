// What the tree search (search.cpp) and its shortcuts (search_shortcuts.cpp)
// share. Only the search uses these.
#pragma once

#include <noldb3.h>

#include <cstdint>

#include "btree/node.h"

namespace nol {

enum class Fill { Ok, Damaged, Beyond };

// Collects the starts of entries 0..count-1 of the node at base into
// table, and the position after the last one into table[count]. Damaged
// when an entry is too short to hold its header or the chain reaches the
// limit: the end of the spill area for a node buffer. A cache image has
// no spill area: there the limit is the end of the image, and reaching it
// is Beyond, for the caller to scan a copy with its spill area instead.
Fill fill_table(uint8_t* base, uint8_t** table, int count, int header, int limit);

// What a kept entry table also keeps of each entry's key where its key
// number's type orders bytewise over a known length (a string with its
// NUL, a counted value's bytes after its length byte), taken for every
// entry the first time such a target is tested against it: the key's
// length under its type within the entry (0: it runs past the entry), the
// eight bytes of its value after the prefix that every kept value of the
// node shares, in an order where a greater number is a greater value
// (zeros past the value's end), and the entry's key number where the
// entry is present with such a key (else kNoKeptKey). A probe decided by
// those eight bytes reads nothing of the image.
inline constexpr uint16_t kNoKeptKey = 0xFFFF;
// A shared prefix up to this long is kept too, so that a probe tests a
// target against it without the image.
inline constexpr int kKeptPrefix = 56;
struct KeptKeys {
    bool measured;
    uint32_t strings, counted;  // key numbers kept under each form
    uint8_t prefix;             // value bytes every kept key shares
    uint8_t prefix_skip;        // length bytes before the value of
    uint16_t prefix_of;         // an entry whose value holds them
    uint8_t shared[kKeptPrefix];  // those bytes, when they fit
};
// By entry i, what is kept of its key; and by child index m (the child
// between entries m-1 and m, m = 0 for the leftmost), the child number
// that follows entry m-1's key where that key is kept (the image's own
// bytes, measured with the keys), and where the child was last found: its
// cache slot and the kept table of its image. Those two are guesses only
// (see peek_node_guessed, fill_cached_table), so they need no care when
// the child moves or a table goes to another image; known before the
// child is read, they let its lines be asked for at once. Entry and child
// share a record: the child a probe ends at is one whose entry it tested,
// so its record is among the lines the probe read.
inline constexpr uint32_t kNoTable = 0xFFFFFFFF;
struct KeptEntry {
    uint64_t head;
    uint16_t keynum;
    uint8_t len;
    int32_t node;
    uint32_t slot;
    uint32_t table;
};
struct KeptEntries {
    const uint16_t* off = nullptr;  // offsets of entries 0..n in the image
    KeptKeys* keys = nullptr;       // stands for this image once measured
    KeptEntry* at = nullptr;        // by entry i and child m
};

// fill_table for an interior image in the cache, through a table kept
// while its buffer holds the same image. A guess (may be null) names the
// table to try first; it is left naming the table taken (kNoTable: none).
Fill fill_cached_table(const NODEIMAGE* img, int n, KeptEntries* kept,
                       KeptEntry* guess = nullptr);
// Asks for the lines a descent reads of a guessed child: its cache
// buffer's bookkeeping and its image's header, or all of the image (a
// leaf, which is copied, or a node whose entries are tested there), and
// its kept table's.
void prefetch_child(const KeptEntry& guess, bool whole_image);
// For tests: keep at most n entry tables (0: as many as the cache wants),
// so that buffers take tables from each other.
void limit_kept_tables(uint32_t n);

// Node n for reading only (the cache's own image); null when the number
// names no node slot or the read fails.
const NODEIMAGE* peek_checked(IDXFILE* handle, int32_t node, uint32_t* guess = nullptr);

// The unique add's memo (see SameKeySearch): whether the next descent is
// to be remembered; a descent that took the same way for every target of
// its key remembered; whether the remembered one stands for this search
// (used once); the arming dropped after a search; and the check that the
// memo is armed only inside a unique add.
//
// When no entry the leaf scan tested held the key (every test was decided
// by key number or key), any target of this key takes the same probes to
// the same place: the memo then also keeps that result, and a search that
// takes the memo with `settled` gets it there instead of scanning again
// (index -1: scan).
struct LeafResult {
    int16_t index = -1;
    int16_t off = 0;  // of the entry found, from the node's start
    int16_t lastcmp = 0, lastkeycmp = 0;
};
bool memo_armed();
void remember_descent(IDXFILE* handle, int keynum, const void* key, int32_t leaf,
                      const LeafResult& settled);
bool take_memo(const IDXFILE* handle, int keynum, const void* key, LeafResult* settled);
void disarm_memo();
void check_memo_scope();

// The search buffer holds this handle's rightmost leaf, last reached for
// this key number: a target past its last entry is settled there.
bool fast_path_applies(const IDXFILE* handle, int keynum);

}  // namespace nol
