// The walk's table of the leaf in the search buffer.
#include "btree/leaf_order.h"

#include <bit>
#include <cstring>

#include "btree/keys.h"
#include "btree/navigate.h"
#include "btree/node.h"
#include "btree/search.h"
#include "btree/string_blocks.h"
#include "storage/layout.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

constexpr uint8_t kUnrecorded = LeafTable::kUnrecorded;
static_assert(kCurKeyLen < kUnrecorded);

// The table and what it was built for: the search buffer's image by its
// stamp and, when it had just been read from the cache, that cache
// buffer's image by its version.
struct KnownTable {
    LeafStamp stamp;
    int keynum = -1;
    uint8_t keytype = 0;
    const SEGDESC* segs = nullptr;
    const KRBCB* from = nullptr;
    uint32_t version = 0;
    uint32_t generation = 0;
    LeafTable table;
};
KnownTable g_known;

bool same_keys(const KnownTable& k, const IDXFILE* handle, int keynum) {
    return keynum >= 0 && keynum < 32 && k.keynum == keynum && k.keytype == handle->keytype[keynum] &&
           k.segs == handle->keysegs[keynum];
}

// The search buffer, just read from cache buffer b, holds the image the
// table was built from: b's version is the one it had then.
bool same_image(const KnownTable& k, const KRBCB* b) {
    return b != nullptr && k.from == b && k.version == buffer_version(b) &&
           k.generation == cache_generation();
}

// Whether the table stands for the search buffer; a table known through
// the cache buffer takes the buffer's new stamp.
[[gnu::always_inline]] inline bool stands_for(KnownTable& k, const IDXFILE* handle, int keynum, const KRBCB* loaded_from) {
    if (!same_keys(k, handle, keynum)) return false;
    const LeafStamp now = leaf_stamp();
    if (k.stamp == now) return true;
    if (!same_image(k, loaded_from)) return false;
    k.stamp = now;
    return true;
}

// Eight bytes from p. A key inside the leaf leaves a whole block of the
// search buffer after its last byte, so keys can be read a word or a
// string block at a time.
uint64_t word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}
static_assert(kScanLimit + kStringBlock <= sizeof(NODEBUF) && sizeof(uint64_t) <= kStringBlock);

constexpr bool kWords8 = std::endian::native == std::endian::little;

// The first n bytes of a record's key and of a key in the leaf are equal.
// A short key is compared as one or two words: the record goes on past
// its key, and the leaf past any of its keys (see word).
bool same_bytes(const uint8_t* saved, const uint8_t* leaf, int n) {
    static_assert(sizeof(KRCURSOR) >= kCurKeyLen + sizeof(uint64_t));
    if (n > 16 || !kWords8) return std::memcmp(saved, leaf, static_cast<size_t>(n)) == 0;
    if (n > 8) return word(saved) == word(leaf) && word(saved + n - 8) == word(leaf + n - 8);
    const uint64_t mask = n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1;
    return ((word(saved) ^ word(leaf)) & mask) == 0;
}

// How the table's loop measures and compares keys, chosen once a leaf.
enum class Keys { kString, kCounted, kOther };

Keys keys_of(unsigned type) {
    if (type == KT_STRING) return Keys::kString;
    return is_counted_type(type) ? Keys::kCounted : Keys::kOther;
}

// The length of keynum's key of entry e as a step records it in a cursor.
template <Keys K>
[[gnu::always_inline]] inline uint8_t recorded_len(const IDXFILE* handle, int keynum,
                                                   const uint8_t* e) {
    const int avail = entry_size(e) - static_cast<int>(kEntKey);
    if constexpr (K == Keys::kString) {
        const int at = nul_within(entry_key(e), avail < kCurKeyLen ? avail : kCurKeyLen);
        return at >= 0 ? static_cast<uint8_t>(at + 1) : kUnrecorded;
    }
    const int len = key_len_within(handle, keynum, entry_key(e), avail);
    return len < 0 || len > kCurKeyLen ? kUnrecorded : static_cast<uint8_t>(len);
}

// cmp_counted of two counted keys of the leaf, eight bytes at a time: a
// word loaded in memory order and byte-swapped compares as its bytes do.
// Out of line, so that the string compare stays inline in the table's loop.
[[gnu::noinline]] int cmp_counted_words(const uint8_t* a, const uint8_t* b) {
    const int la = a[0], lb = b[0], n = la < lb ? la : lb;
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = __builtin_bswap64(word(a + 1 + i)), y = __builtin_bswap64(word(b + 1 + i));
        if (x != y) return x < y ? -1 : 1;
    }
    if (const int rest = n - i; rest > 0) {
        const int drop = 64 - 8 * rest;
        const uint64_t x = __builtin_bswap64(word(a + 1 + i)) >> drop;
        const uint64_t y = __builtin_bswap64(word(b + 1 + i)) >> drop;
        if (x != y) return x < y ? -1 : 1;
    }
    return la < lb ? -1 : la > lb;
}

// key_cmp of two recorded keys of the leaf, without its dispatch for the
// common types. Both strings end inside their entries before the measure's
// bound, where the bounded compare is a plain one, done a block at a time.
template <Keys K>
[[gnu::always_inline]] inline int cmp_recorded(IDXFILE* handle, int keynum, unsigned type,
                                               const uint8_t* a, const uint8_t* b) {
    if constexpr (K == Keys::kCounted) return kWords8 ? cmp_counted_words(a, b) : cmp_counted(a, b);
    if constexpr (K == Keys::kOther) return key_cmp(handle, keynum, type, a, b);
    return cmp_strings(a, b);
}

// Entry e sorts after entry p, both keynum's with recorded keys, by the
// comparison the walk check makes of the positions they give.
template <Keys K>
[[gnu::always_inline]] inline bool follows(IDXFILE* handle, int keynum, unsigned type,
                                           const uint8_t* p, const uint8_t* e) {
    if (int c = cmp_recorded<K>(handle, keynum, type, entry_key(e), entry_key(p))) return c > 0;
    const int32_t er = entry_rcval(e, handle->byteorder), pr = entry_rcval(p, handle->byteorder);
    if (er != pr) return er > pr;
    return piece_of(entry_dbyte(e)) > piece_of(entry_dbyte(p));
}

// The table's entries from the first: where each starts, its recorded
// key and whether it follows the one before, as far as the chain is sound.
template <Keys K>
void fill_table(IDXFILE* handle, int keynum, unsigned type, bool compare, LeafTable& t) {
    const NODEIMAGE& img = g_srchbuf.image;
    const int n = img.nentries;
    const uint8_t* base = node_bytes(&img);
    int off = kNodeEntries;
    const uint8_t* prev = nullptr;  // the entry before, when an order can follow it
    int i = 0;
    uint64_t bits = 0;  // of t.after[i / 64], stored when complete
    for (; i < n; ++i) {
        const int next = off + base[off] + 1;
        if (base[off] < kEntryHeader || next >= kScanLimit) break;
        const uint8_t* e = base + off;
        const uint8_t len = recorded_len<K>(handle, keynum, e);
        t.off[i] = static_cast<uint16_t>(off);
        t.keylen[i] = len;
        const bool ours = compare && entry_keynum(e) == keynum && len != kUnrecorded;
        if (ours && prev != nullptr && follows<K>(handle, keynum, type, prev, e))
            bits |= uint64_t{1} << (i % 64);
        if (i % 64 == 63) {
            t.after[i / 64] = bits;
            bits = 0;
        }
        prev = ours ? e : nullptr;
        off = next;
    }
    if (i % 64 != 0) t.after[i / 64] = bits;
    t.count = i;
}

// Walks the leaf's entries as leaf_entry does and compares each with the
// one before it. Nothing is known past damage in the chain, and no order
// where comparing keys would mark the handle.
[[gnu::noinline]] const LeafTable& build_table(IDXFILE* handle, int keynum, const KRBCB* loaded_from) {
    KnownTable& k = g_known;
    k.stamp = leaf_stamp();
    k.from = loaded_from;
    k.version = loaded_from != nullptr ? buffer_version(loaded_from) : 0;
    k.generation = cache_generation();
    k.keynum = keynum;
    k.keytype = handle->keytype[keynum];
    k.segs = handle->keysegs[keynum];
    LeafTable& t = k.table;
    t.count = 0;
    std::memset(t.after, 0, sizeof t.after);
    const NODEIMAGE& img = g_srchbuf.image;
    if (img.level != 0 || img.nentries < 0 || img.nentries > kMaxEntries) return t;
    const bool compare = key_cmp_quiet(handle, keynum);
    const unsigned type = key_type(handle, keynum);
    switch (keys_of(type)) {
    case Keys::kString: fill_table<Keys::kString>(handle, keynum, type, compare, t); break;
    case Keys::kCounted: fill_table<Keys::kCounted>(handle, keynum, type, compare, t); break;
    case Keys::kOther: fill_table<Keys::kOther>(handle, keynum, type, compare, t); break;
    }
    return t;
}

[[gnu::always_inline]] inline const LeafTable& table_of(IDXFILE* handle, int keynum, const KRBCB* loaded_from) {
    return stands_for(g_known, handle, keynum, loaded_from) ? g_known.table
                                                            : build_table(handle, keynum, loaded_from);
}

}  // namespace

const LeafTable& leaf_table(IDXFILE* handle, int keynum, const KRBCB* loaded_from) {
    return table_of(handle, keynum, loaded_from);
}

namespace {

// step_in_order for a search buffer known to hold c's node.
[[gnu::always_inline]] inline const LeafTable* in_held_leaf(IDXFILE* handle, int keynum,
                                                            const KRCURSOR& c, int direction,
                                                            const KRBCB* loaded_from) {
    const NODEBUF& sb = g_srchbuf;
    const LeafTable& t = table_of(handle, keynum, loaded_from);
    const int at = c.keyidx, to = at + direction;
    const auto count = static_cast<unsigned>(t.count);
    if (static_cast<unsigned>(at) >= count || static_cast<unsigned>(to) >= count) return nullptr;
    if (!t.follows(direction > 0 ? to : at)) return nullptr;
    const uint8_t* base = node_bytes(&sb.image);
    const uint8_t* from = base + t.off[at];
    // One step: forward from a last piece, backward onto a piece 0.
    if (direction > 0 ? !last_piece(c.dbyte) : piece_of(entry_dbyte(base + t.off[to])) != 0)
        return nullptr;
    // The record holds what the step from entry `at` compares.
    if (c.rcval != entry_rcval(from, handle->byteorder) ||
        piece_of(c.dbyte) != piece_of(entry_dbyte(from)))
        return nullptr;
    return same_bytes(c.curkey, entry_key(from), t.keylen[at]) ? &t : nullptr;
}

}  // namespace

const LeafTable* step_in_order(IDXFILE* handle, int keynum, const KRCURSOR& c, int direction,
                               const KRBCB* loaded_from) {
    if (!holds_node(&g_srchbuf, handle, c.ndenum)) return nullptr;
    return in_held_leaf(handle, keynum, c, direction, loaded_from);
}

bool step_known(IDXFILE* handle, KRCURSOR* c, int direction, const KRBCB* loaded_from,
                void* buffer, int size, int16_t* result) {
    const LeafTable* t = in_held_leaf(handle, handle->reqkeynum, *c, direction, loaded_from);
    const NODEIMAGE& img = g_srchbuf.image;
    // What load_cursor_leaf asks of the leaf before a step.
    if (t == nullptr || !node_in_use(handle, cursor_node(handle, c->ndenum)) || !sound_leaf(img))
        return false;
    const int to = c->keyidx + direction;
    // in_held_leaf found both entries with their keys measured.
    c->keyidx = static_cast<int16_t>(to);
    take_entry(handle, c, node_bytes(&img) + t->off[to], t->keylen[to]);
    *result = get_data_inline(handle, buffer, size);
    return true;
}

}  // namespace nol
