// Tree search: the descent with its path, the node scans, and the current
// entry. The shortcuts it takes (search_shortcuts.cpp) give the same
// results as the plain descent.
#include "btree/search.h"
#include "btree/search_shortcuts.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>

#include "btree/cursor.h"
#include "btree/keys.h"
#include "btree/navigate.h"
#include "btree/node.h"
#include "btree/request_scope.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

// scan_leaf that also notes in *key_met (when given) whether a test met
// an entry holding the key.
uint8_t* scan_leaf_noting(NODEBUF* node, int keynum, const void* key, int32_t rcval, int dbyte,
                          int16_t* index, IDXFILE* handle, bool* key_met);

// A key test result that stands for a key running out of its entry.
constexpr int kBadKey = INT_MIN;

bool sound_count(int n) { return n >= 0 && n <= kMaxEntries; }

// Damage found in a node being scanned: recorded where it was found, and
// the scan's failure result.
int32_t damaged_child(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                      const char* function = __builtin_FUNCTION()) {
    found_damage(KR_DAMAGED, file, line, function);
    return -1;
}
uint8_t* damaged_entry(const char* file = __builtin_FILE(), uint32_t line = __builtin_LINE(),
                       const char* function = __builtin_FUNCTION()) {
    found_damage(KR_DAMAGED, file, line, function);
    return nullptr;
}

// Length of the entry's key under keynum's type, measured within the
// entry's own bytes less `tail` trailing bytes; -1 when it runs past them.
int key_len_inside(const IDXFILE* handle, int keynum, const uint8_t* entry, int tail) {
    const int avail = entry_size(entry) - static_cast<int>(kEntKey) - tail;
    return avail < 0 ? -1 : key_len_within(handle, keynum, entry_key(entry), avail);
}


// Key types whose order is that of their value's bytes: a string taken
// with its NUL, a counted value's bytes after its length byte. Two such
// values compare as their first min(la, lb) bytes, then by length (equal
// strings end together).
enum class Bytewise : uint8_t { No, String, Counted };

Bytewise bytewise(unsigned type) {
    if (type == KT_STRING) return Bytewise::String;
    return is_counted_type(type) ? Bytewise::Counted : Bytewise::No;
}

int value_order(const uint8_t* a, int la, const uint8_t* b, int lb) {
    const int n = std::min(la, lb);
    const int c = n > 0 ? std::memcmp(a, b, static_cast<size_t>(n)) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return (la > lb) - (la < lb);
}

// The first eight of len value bytes (zeros past the end) as a number
// that orders as the bytes do: values whose heads differ order as their
// heads, since a shorter value's zeros fall where the longer one's bytes
// are equal or greater.
uint64_t value_head(const uint8_t* v, int len) {
    uint64_t h = 0;
    std::memcpy(&h, v, len >= 8 ? size_t{8} : static_cast<size_t>(std::max(len, 0)));
    if constexpr (std::endian::native == std::endian::little) h = __builtin_bswap64(h);
    return h;
}

// A bytewise target measured once for the entry tests of one scan.
struct ByteTarget {
    Bytewise form = Bytewise::No;
    const uint8_t* value = nullptr;
    int len = 0;  // value bytes (a string's with its NUL)
    ByteTarget(const IDXFILE* handle, int keynum, const void* key) {
        if (key == nullptr || handle->srchmode != 0) return;
        const auto* k = static_cast<const uint8_t*>(key);
        form = bytewise(key_type(handle, keynum));
        if (form == Bytewise::String) {
            value = k;
            len = static_cast<int>(strnlen(static_cast<const char*>(key), kMaxStringMeasure)) + 1;
        } else if (form == Bytewise::Counted) {
            value = k + 1;
            len = k[0];
        }
    }
};

// Entry test of a string key: the entry's NUL looked for within the entry
// as the measure would, then the bounded string compare, which stops at
// the first difference or NUL of either string. e holds the target's key
// number. Kept out of test_entry, whose other key types would pay for the
// registers it needs.
[[gnu::noinline]] int test_string_entry(IDXFILE* handle, const uint8_t* e, int tail,
                                        const uint8_t* key, int32_t rcval, int dbyte) {
    const int avail = entry_size(e) - static_cast<int>(kEntKey) - tail;
    const uint8_t* ek = entry_key(e);
    const void* nul = avail > 0 ? std::memchr(ek, 0, static_cast<size_t>(avail)) : nullptr;
    if (nul == nullptr) return kBadKey;  // no NUL inside the entry
    const auto len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - ek + 1);
    const int c = std::strncmp(reinterpret_cast<const char*>(ek),
                               reinterpret_cast<const char*>(key), len);
    return key_test_rest(handle, e, c < 0 ? -1 : c > 0, rcval, dbyte);
}

// The same for a counted key: its length byte must leave the value inside
// the entry.
[[gnu::noinline]] int test_counted_entry(IDXFILE* handle, const uint8_t* e, int tail,
                                         const uint8_t* key, int32_t rcval, int dbyte) {
    const int avail = entry_size(e) - static_cast<int>(kEntKey) - tail;
    const uint8_t* ek = entry_key(e);
    if (avail < 1 || ek[0] + 1 > avail) return kBadKey;
    return key_test_rest(handle, e, value_order(ek + 1, ek[0], key + 1, key[0]), rcval, dbyte);
}

constexpr int kMinSharedPrefix = 8;

// How many of the first n bytes of a and b are equal, eight at a time.
int common_bytes(const uint8_t* a, const uint8_t* b, int n) {
    int same = 0;
    for (; same + 8 <= n; same += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + same, 8);
        std::memcpy(&y, b + same, 8);
        if (x != y) {
            const uint64_t d = x ^ y;
            return same + (std::endian::native == std::endian::little ? std::countr_zero(d)
                                                                      : std::countl_zero(d)) /
                              8;
        }
    }
    while (same < n && a[same] == b[same]) ++same;
    return same;
}

// What a kept table keeps of each interior entry's key and the child
// number after it (see KeptKeys, KeptEntry), measured within the entry as
// the entry tests measure it, each under its own key number's type.
template <class EntryAt>
void keep_keys(const IDXFILE* handle, EntryAt entry, int n, KeptKeys& k, KeptEntry* at) {
    k.strings = k.counted = 0;
    int prefix = -1;
    const uint8_t* first = nullptr;
    for (int i = 0; i < n; ++i) {
        const uint8_t* e = entry(i);
        const unsigned keynum = entry_keynum(e);
        const unsigned type = key_type(handle, static_cast<int>(keynum));
        const Bytewise form = entry_absent(e) ? Bytewise::No : bytewise(type);
        const int avail = entry_size(e) - static_cast<int>(kEntKey) - kChildLen;
        const uint8_t* ek = entry_key(e);
        int len = -1;
        if (form == Bytewise::String) {
            const void* nul = avail > 0 ? std::memchr(ek, 0, static_cast<size_t>(avail)) : nullptr;
            if (nul != nullptr) len = static_cast<int>(static_cast<const uint8_t*>(nul) - ek) + 1;
        } else if (form == Bytewise::Counted && avail >= 1 && ek[0] + 1 <= avail) {
            len = ek[0] + 1;
        }
        at[i].len = len > 0 ? static_cast<uint8_t>(len) : 0;
        at[i].keynum = len > 0 ? static_cast<uint16_t>(keynum) : kNoKeptKey;
        at[i].head = 0;
        at[i + 1].node = len > 0 ? load32(ek + len, handle->byteorder) : -1;
        if (len <= 0) continue;
        const int skip = form == Bytewise::Counted ? 1 : 0;
        (skip ? k.counted : k.strings) |= 1u << keynum;
        // The shared prefix stops short of a string's NUL, so that a target
        // holding it is longer.
        const uint8_t* v = ek + skip;
        const int most = len - 1;
        at[i].head = value_head(v, len - skip);
        if (first == nullptr) {
            first = v;
            prefix = most;
            k.prefix_of = static_cast<uint16_t>(i);
            k.prefix_skip = static_cast<uint8_t>(skip);
            continue;
        }
        prefix = common_bytes(v, first, std::min(prefix, most));
    }
    // A prefix shorter than a head leaves the heads at the start: there
    // they still tell the keys apart, and a probe need not compare it.
    k.prefix = static_cast<uint8_t>(prefix >= kMinSharedPrefix ? prefix : 0);
    if (k.prefix > 0 && k.prefix <= kKeptPrefix) std::memcpy(k.shared, first, k.prefix);
    for (int i = 0; i < n && k.prefix > 0; ++i) {
        if (at[i].keynum == kNoKeptKey) continue;
        const int skip = (k.counted >> at[i].keynum) & 1;
        at[i].head = value_head(entry_key(entry(i)) + skip + k.prefix, at[i].len - skip - k.prefix);
    }
    k.measured = true;
}

// A node's kept keys made ready for a bytewise target: what the target's
// value is after the prefix they share. Null when they cannot answer it:
// entries of its key number kept under another form, or a target that
// does not hold the prefix.
struct KeptProbe {
    const KeptKeys* keys = nullptr;
    const KeptEntry* at = nullptr;
    int skip = 0;       // the target's value starts this far into its key
    uint64_t head = 0;  // the target's eight bytes after the prefix
};

template <class EntryAt>
KeptProbe ready_kept(const IDXFILE* handle, EntryAt entry, int n, int keynum,
                     const KeptEntries& kept, const ByteTarget& t) {
    if (t.form == Bytewise::No) return {};
    KeptKeys* const k = kept.keys;
    // A guessed child's records were asked for before it was read
    // (prefetch_child).
    if (!k->measured) keep_keys(handle, entry, n, *k, kept.at);
    const uint32_t bit = 1u << keynum;
    const bool counted = t.form == Bytewise::Counted;
    if (((counted ? k->strings : k->counted) & bit) != 0) return {};
    const int p = k->prefix;
    if (p > 0) {
        if (t.len < p) return {};
        const uint8_t* shared = p <= kKeptPrefix
                                    ? k->shared
                                    : entry_key(entry(k->prefix_of)) + k->prefix_skip;
        if (std::memcmp(t.value, shared, static_cast<size_t>(p)) != 0) return {};
    }
    return {k, kept.at, counted ? 1 : 0, value_head(t.value + p, t.len - p)};
}

// The entry test of entry i, present and of the target's key number and
// not decided by its kept eight bytes, from what the table keeps of its
// key: the same order and the same damage.
[[gnu::always_inline]] inline int test_kept_entry(IDXFILE* handle, const uint8_t* e,
                                                  const KeptProbe& kp, int i,
                                                  const ByteTarget& t, int32_t rcval,
                                                  int dbyte) {
    const int kept_len = kp.at[i].len;
    if (kept_len == 0) return kBadKey;
    // Kept with its key number, so its eight bytes after the prefix are the
    // target's: the rest decides.
    const int len = kept_len - kp.skip;
    const int from = kp.keys->prefix + 8;
    const int upto = std::min(len, t.len);
    const int c = upto > from ? std::memcmp(entry_key(e) + kp.skip + from, t.value + from,
                                            static_cast<size_t>(upto - from))
                              : 0;
    const int r = c != 0 ? (c < 0 ? -1 : 1) : (len > t.len) - (len < t.len);
    return key_test_rest(handle, e, r, rcval, dbyte);
}

// Entry test that first makes sure a key about to be compared lies
// inside its entry; kBadKey when it does not.
[[gnu::always_inline]] inline int test_entry(IDXFILE* handle, const uint8_t* e, int tail,
                                              int keynum, const void* key, int32_t rcval,
                                              int dbyte) {
    if (e != nullptr && entry_keynum(e) == keynum) {
        if (key != nullptr && handle->srchmode == 0 && !entry_absent(e)) {
            const unsigned type = key_type(handle, keynum);
            const auto* k = static_cast<const uint8_t*>(key);
            if (type == KT_STRING) return test_string_entry(handle, e, tail, k, rcval, dbyte);
            if (is_counted_type(type)) return test_counted_entry(handle, e, tail, k, rcval, dbyte);
        }
        if (key_len_inside(handle, keynum, e, tail) < 0) return kBadKey;
    }
    return key_test(handle, e, keynum, key, rcval, dbyte);
}

// Binary search over entries 0..n-1 (entry(i) gives entry i), n > 0, with
// the first probe at the last entry: the index of the first entry not
// less than the target (0..n), or -1 for a damaged key. *tested tells
// whether lastcmp and lastkeycmp describe the index returned.
// With kNoteKey, *key_met is set when a test met an entry holding the key
// (the searches that do not ask pay nothing for it). Kept keys, when
// given, answer a bytewise target from what they keep.
template <bool kNoteKey = false, class EntryAt>
int probe(IDXFILE* handle, EntryAt entry, int n, int tail, int keynum, const void* key,
          int32_t rcval, int dbyte, bool* tested, bool* key_met = nullptr,
          const KeptProbe& kp = {}, const ByteTarget* target = nullptr) {
    const KeptEntry* const kept = kp.at;
    // A probe decided by the eight kept bytes leaves the handle's last test
    // results as key_test_rest would: both the order.
    bool by_head = false;
    int r = 0;
    auto done = [&](int at) {
        if (by_head) handle->lastkeycmp = handle->lastcmp = static_cast<int16_t>(r);
        return at;
    };
    int lo = 0, hi = n - 1, mid = hi;
    for (;;) {
        by_head = kept != nullptr && kept[mid].keynum == keynum && kept[mid].head != kp.head;
        if (by_head) {
            r = kept[mid].head < kp.head ? -1 : 1;
        } else {
            const uint8_t* e = entry(mid);
            r = kept != nullptr && entry_keynum(e) == keynum && !entry_absent(e)
                    ? test_kept_entry(handle, e, kp, mid, *target, rcval, dbyte)
                    : test_entry(handle, e, tail, keynum, key, rcval, dbyte);
            if (r == kBadKey) return -1;
            if constexpr (kNoteKey) {
                if (handle->lastkeycmp == 0) *key_met = true;
            }
        }
        *tested = true;
        if (r == 0) return mid;
        if (r > 0) {
            if (lo == mid) return done(mid);
            hi = mid - 1;
        } else {
            if (hi == mid) {
                *tested = false;
                return done(mid + 1);
            }
            lo = mid + 1;
        }
        mid = (lo + hi) / 2;
    }
}

// Whether an interior entry (null: none) holds another key than the
// target's: another key number, or a key of keynum that compares unequal.
bool key_differs(IDXFILE* handle, const uint8_t* e, int keynum, const void* key) {
    if (e == nullptr || entry_keynum(e) != static_cast<unsigned>(keynum)) return true;
    if (key_len_inside(handle, keynum, e, kChildLen) < 0) return false;
    return key_cmp(handle, keynum, key_type(handle, keynum), entry_key(e), key) != 0;
}

// SCANIPTR. When clean is given and the target is the smallest of its
// key (record value INT32_MIN, piece 0), it tells whether every target
// with this key number and key takes the same child: no sibling move, and
// the first entry not less than the target does not hold the key (no
// entry before it can). img and at (its node number) follow the sibling
// moves: on return they name the last node read, as the search buffer
// would hold it. *guess (when given) receives the record of the node's
// kept table that guesses where the child is cached, or null; mine is the
// parent's record that guesses where this node is (may be null).
int32_t scan_interior_at(NODEBUF* buf, const NODEIMAGE*& img, int32_t& at, int keynum,
                         const void* key, int32_t rcval, int dbyte, IDXFILE* handle,
                         bool* clean, KeptEntry** guess = nullptr, KeptEntry* mine = nullptr) {
    const int level = img->level;
    if (guess != nullptr) *guess = nullptr;
    // A cache image is the node only until the next call into the cache.
    uint64_t peeked_at = cache_epoch();
    const ByteTarget target(handle, keynum, key);
    for (int32_t moves = 0;; ++moves) {
        const int n = img->nentries;
        if (!sound_count(n)) return damaged_child();
        if (n == 0) return img->leftmost < 0 ? damaged_child() : img->leftmost;
        const bool spill = buf != nullptr || img == &g_srchbuf.image;
        NOL_ASSERT(spill || cache_epoch() == peeked_at);
        auto base = [&img] { return const_cast<uint8_t*>(node_bytes(img)); };
        KeptEntries kept;  // without offsets g_iptrtab holds the entries
        Fill f = spill ? fill_table(base(), g_iptrtab, n, kInteriorHeader, kScanLimit)
                       : fill_cached_table(img, n, &kept, moves == 0 ? mine : nullptr);
        if (f == Fill::Beyond) {
            // A damaged chain: judge it on the copy a read gives, with the
            // zeroed spill area after the image.
            if (node_read(handle, &g_srchbuf, at) != 0) return -1;
            img = &g_srchbuf.image;
            kept = {};
            f = fill_table(base(), g_iptrtab, n, kInteriorHeader, kScanLimit);
        }
        const uint16_t* const offs = kept.off;
        if (f != Fill::Ok) return damaged_child();
        uint8_t* const start = base();
        auto entry = [offs, start](int i) {
            return offs != nullptr ? start + offs[i] : g_iptrtab[i];
        };
        const KeptProbe kp = offs != nullptr
                                 ? ready_kept(handle, entry, n, keynum, kept, target)
                                 : KeptProbe{};
        bool tested = false;
        int m = probe(handle, entry, n, kChildLen, keynum, key, rcval, dbyte, &tested, nullptr, kp,
                      &target);
        if (m < 0) return damaged_child();
        NOL_ASSERT(img == &g_srchbuf.image || buf != nullptr || cache_epoch() == peeked_at);
        if (m < n || img->rightnde < 0) {
            // The entry reached last by the probe is m when tested is set.
            if (clean != nullptr)
                *clean = moves == 0 &&
                         (tested ? handle->lastkeycmp != 0
                                 : key_differs(handle, m < n ? entry(m) : nullptr, keynum, key));
            if (guess != nullptr && offs != nullptr) *guess = &kept.at[m];
            if (m == 0) return img->leftmost < 0 ? damaged_child() : img->leftmost;
            // The child number follows the key, which must lie inside.
            int32_t child;
            if (kp.at != nullptr && kp.at[m - 1].keynum == keynum) {
                child = kp.at[m].node;
            } else {
                const uint8_t* e = entry(m - 1);
                const int len = key_len_inside(handle, entry_keynum(e), e, kChildLen);
                if (len < 0) return damaged_child();
                child = load32(entry_key(e) + len, handle->byteorder);
            }
            return child < 0 ? damaged_child() : child;
        }
        // Greater than every entry: the right sibling owns the target. A
        // sound level is crossed without meeting a node twice.
        if (moves >= handle->nodecount) return damaged_child();
        const int32_t next = img->rightnde;
        if (buf != nullptr) {
            if (read_node_checked(handle, buf, next) != 0) return -1;
            img = &buf->image;
        } else {
            const NODEIMAGE* sibling = peek_checked(handle, next);
            if (sibling == nullptr) return -1;
            img = sibling;
            peeked_at = cache_epoch();
        }
        at = next;
        if (img->level != level) return damaged_child();
    }
}

// Puts node n's image into the search buffer as a read of it would.
void keep_in_srchbuf(IDXFILE* handle, const NODEIMAGE* img, int32_t n) {
    NODEBUF* sb = &g_srchbuf;
    if (img != &sb->image) {
        std::memcpy(&sb->image, img, sizeof sb->image);
        std::memset(sb->spill, 0, sizeof sb->spill);
    }
    set_owner(sb, handle, n);
}

// A full descent from the root, filling path, by its steps: the root, one
// interior level at a time, the leaf. The leaf ends in g_srchbuf.
class Descent {
public:
    Descent(IDXFILE* handle, int keynum, const void* key, int32_t rcval, int dbyte)
        : h_(handle), keynum_(keynum), key_(key), rcval_(rcval), dbyte_(dbyte),
          // Interior nodes are scanned where the cache holds them; only the
          // leaf is copied into the search buffer. A segmented key's string
          // segments are measured without regard to their entry, so those
          // descents scan every level in the search buffer, whose spill
          // area stops them.
          in_place_(handle->levels > 1 && key_type(handle, keynum) != KT_SEGMENTED),
          // Other targets test an interior node's entries in its image.
          kept_keys_(key != nullptr && handle->srchmode == 0 &&
                     bytewise(key_type(handle, keynum)) != Bytewise::No) {}

    // The root read and checked. False when the descent failed.
    bool start() {
        // Until the descent completes, path describes no tree.
        h_->pathkey = -1;
        node_ = h_->rootnde;
        const bool root_in_srchbuf = holds_node(sb_, h_, node_);
        img_ = get(node_);
        if (img_ == nullptr) return false;
        // Every read below the root goes through the cache, as it did when
        // each level passed through the search buffer.
        if (in_place_) clear_owner(sb_);
        at_ = node_;
        level_ = img_->level;
        if (level_ < 0 || level_ >= kMaxLevels || level_ != h_->levels - 1) {
            found_damage();
            return fail();
        }
        same_way_ = memo_armed() && rcval_ == INT32_MIN && piece_of(dbyte_) == 0 &&
                    (level_ == 0 || !root_in_srchbuf) && cache_buffers() > level_;
        return true;
    }

    bool at_leaf() const { return level_ == 0; }

    // From an interior node to its child that holds the target.
    bool step_down() {
        h_->path[level_] = node_;
        bool clean = false;
        KeptEntry* guess = nullptr;
        node_ = scan_interior_at(in_place_ ? nullptr : sb_, img_, at_, keynum_, key_, rcval_,
                                 dbyte_, h_, same_way_ ? &clean : nullptr, &guess, parent_);
        same_way_ = same_way_ && clean;
        if (node_ < 0) return fail();
        // A read that fails leaves the image of the node before it intact.
        // The parent's kept table guesses the child's buffer and table,
        // which spares the cache's table by node number a miss at every
        // level, and lets every line the child's scan reads be asked for
        // at once instead of one miss after another.
        uint32_t* slot = nullptr;
        if (guess != nullptr) {
            prefetch_child(*guess, level_ == 1 || !kept_keys_);
            slot = &guess->slot;
        }
        const NODEIMAGE* child = level_ == 1 ? read_into_srchbuf(node_, slot) : get(node_, slot);
        parent_ = guess;
        if (child == nullptr) return fail();
        img_ = child;
        at_ = node_;
        // Each level must lie exactly one below the last: this is what
        // ends the descent and keeps path inside its 20 levels.
        if (img_->level != level_ - 1) {
            found_damage();
            return fail();
        }
        --level_;
        return true;
    }

    // The position in the leaf; null when the leaf is damaged.
    uint8_t* finish(int16_t* index) {
        h_->path[0] = node_;
        bool key_met = false;
        uint8_t* pos = scan_leaf_noting(sb_, keynum_, key_, rcval_, dbyte_, index, h_,
                                        same_way_ ? &key_met : nullptr);
        if (pos == nullptr) return nullptr;
        h_->pathkey = static_cast<int16_t>(keynum_);
        if (same_way_) {
            LeafResult settled;
            if (!key_met) {
                settled.index = *index;
                settled.off = static_cast<int16_t>(pos - node_bytes(&sb_->image));
                settled.lastcmp = h_->lastcmp;
                settled.lastkeycmp = h_->lastkeycmp;
            }
            remember_descent(h_, keynum_, key_, node_, settled);
        }
        return pos;
    }

private:
    const NODEIMAGE* read_into_srchbuf(int32_t n, uint32_t* guess = nullptr) {
        return read_node_checked(h_, sb_, n, guess) == 0 ? &sb_->image : nullptr;
    }
    const NODEIMAGE* get(int32_t n, uint32_t* guess = nullptr) {
        return in_place_ ? peek_checked(h_, n, guess) : read_into_srchbuf(n, guess);
    }
    // A failed descent leaves the last node it read in the search buffer.
    bool fail() {
        keep_in_srchbuf(h_, img_, at_);
        return false;
    }

    IDXFILE* const h_;
    NODEBUF* const sb_ = &g_srchbuf;
    const int keynum_;
    const void* const key_;
    const int32_t rcval_;
    const int dbyte_;
    const bool in_place_;
    const bool kept_keys_;  // kept tables answer the target
    const NODEIMAGE* img_ = nullptr;
    int32_t node_ = -1;
    int32_t at_ = -1;
    int level_ = 0;
    bool same_way_ = false;
    KeptEntry* parent_ = nullptr;  // where the node's parent guessed it
};

uint8_t* descend(IDXFILE* handle, int keynum, const void* key, int32_t rcval, int dbyte,
                 int16_t* index) {
    Descent d(handle, keynum, key, rcval, dbyte);
    if (!d.start()) return nullptr;
    while (!d.at_leaf())
        if (!d.step_down()) return nullptr;
    return d.finish(index);
}

}  // namespace

Fill fill_table(uint8_t* base, uint8_t** table, int count, int header, int limit) {
    int off = kNodeEntries;
    for (int i = 0; i < count; ++i) {
        table[i] = base + off;
        if (base[off] < header) return Fill::Damaged;
        off += base[off] + 1;
        if (off >= limit) return limit == kScanLimit ? Fill::Damaged : Fill::Beyond;
    }
    table[count] = base + off;
    return Fill::Ok;
}

int16_t read_node_checked(IDXFILE* handle, NODEBUF* buf, int32_t node, uint32_t* guess) {
    if (!node_in_use(handle, node)) return found_damage();
    if (guess == nullptr) return node_read(handle, buf, node);
    return node_read_guessed(handle, buf, node, guess);
}

int16_t read_cursor_leaf(IDXFILE* handle, int keynum) {
    int16_t rc = read_node_checked(handle, &g_srchbuf, cur_ndenum(handle, keynum));
    if (rc != 0) return rc;
    const NODEIMAGE& img = g_srchbuf.image;
    return img.level == 0 && sound_count(img.nentries) ? int16_t{0} : found_damage();
}

namespace {

// Where the entry last reached by leaf_entry starts, so that a step to the
// next entry need not walk the chain from the leaf's start. The entries
// before it passed the walk's checks when it was taken. It holds while the
// search buffer holds what it held then.
struct LeafMark {
    LeafStamp stamp;
    int index = -1;
    int off = 0;
};
LeafMark g_mark;

void mark_leaf_entry(int index, int off) {
    if (g_srchbuf.ownerhandle == nullptr) return;
    g_mark = {leaf_stamp(), index, off};
}

// The marked entry when it still stands for the search buffer and lies at
// or before index: where a walk to index may start.
const LeafMark* mark_for(int index) {
    const LeafMark& m = g_mark;
    if (m.index < 0 || m.index > index || !(m.stamp == leaf_stamp())) return nullptr;
    return &m;
}

}  // namespace

uint64_t g_leaf_edits = 0;

void leaf_changed() { ++g_leaf_edits; }

uint8_t* leaf_entry(int index, bool* damaged) {
    NODEIMAGE* img = &g_srchbuf.image;
    if (index < 0 || index >= img->nentries || !sound_count(img->nentries)) return nullptr;
    uint8_t* base = node_bytes(img);
    int off = kNodeEntries;
    int i = 0;
    if (const LeafMark* m = mark_for(index)) {
        i = m->index;
        off = m->off;
    }
    for (;; ++i) {
        int next = off + base[off] + 1;
        if (base[off] < kEntryHeader || next >= kScanLimit) {
            found_damage();
            *damaged = true;
            return nullptr;
        }
        if (i == index) {
            mark_leaf_entry(index, off);
            return base + off;
        }
        off = next;
    }
}

int32_t scan_interior(NODEBUF* node, int keynum, const void* key, int32_t rcval, int dbyte,
                      IDXFILE* handle) {
    const NODEIMAGE* img = &node->image;
    int32_t at = -1;
    return scan_interior_at(node, img, at, keynum, key, rcval, dbyte, handle, nullptr);
}

uint8_t* scan_leaf(NODEBUF* node, int keynum, const void* key, int32_t rcval, int dbyte,
                   int16_t* index, IDXFILE* handle) {
    return scan_leaf_noting(node, keynum, key, rcval, dbyte, index, handle, nullptr);
}

namespace {

uint8_t* scan_leaf_noting(NODEBUF* node, int keynum, const void* key, int32_t rcval, int dbyte,
                          int16_t* index, IDXFILE* handle, bool* key_met) {
    int16_t unused;
    if (index == nullptr) index = &unused;
    NODEIMAGE& img = node->image;
    const int n = img.nentries;
    if (!sound_count(n)) return damaged_entry();
    if (n == 0) {
        *index = 0;
        handle->lastcmp = handle->lastkeycmp = 1;
        return node_bytes(&img) + kNodeEntries;
    }
    if (fill_table(node_bytes(&node->image), g_lptrtab, n, kEntryHeader, kScanLimit) != Fill::Ok)
        return damaged_entry();
    // Past the last entry the node holds zeros; anything else means the
    // entry count is wrong and the tail would pass for an entry.
    if (g_lptrtab[n][kEntLen] != 0) return damaged_entry();
    bool tested = false;
    auto at = [](int i) { return g_lptrtab[i]; };
    int m = key_met != nullptr
                ? probe<true>(handle, at, n, 0, keynum, key, rcval, dbyte, &tested, key_met)
                : probe(handle, at, n, 0, keynum, key, rcval, dbyte, &tested);
    if (m < 0) return damaged_entry();
    if (!tested) {
        // The end position is tested as the zero tail it is.
        const uint8_t* e = m < n ? g_lptrtab[m] : nullptr;
        if (test_entry(handle, e, 0, keynum, key, rcval, dbyte) == kBadKey) return damaged_entry();
        if (key_met != nullptr && handle->lastkeycmp == 0) *key_met = true;
    }
    *index = static_cast<int16_t>(m);
    return g_lptrtab[m];
}

}  // namespace

uint8_t* tree_search(IDXFILE* handle, int keynum, const void* key, int32_t rcval, int dbyte,
                     int16_t* index) {
    assert_library_lock();
    check_memo_scope();
    NODEBUF* sb = &g_srchbuf;
    uint8_t* pos = nullptr;
    int16_t idx = 0;
    LeafResult settled;
    const bool reuse = take_memo(handle, keynum, key, &settled);
    if (settled.index >= 0) {
        // The scan of the leaf would take the first search's probes: its
        // result and comparisons are the ones it left (any rightmost-leaf
        // shortcut would scan the same leaf the same way).
        idx = settled.index;
        pos = node_bytes(&sb->image) + settled.off;
        handle->lastcmp = settled.lastcmp;
        handle->lastkeycmp = settled.lastkeycmp;
    } else if (fast_path_applies(handle, keynum)) {
        pos = scan_leaf(sb, keynum, key, rcval, dbyte, &idx, handle);
        // Only a target past the last entry of the tree is settled here.
        if (pos != nullptr && idx != sb->image.nentries) pos = nullptr;
    }
    if (pos == nullptr && reuse) {
        pos = scan_leaf(sb, keynum, key, rcval, dbyte, &idx, handle);
        if (pos == nullptr) handle->pathkey = -1;  // as a failed descent leaves it
    } else if (pos == nullptr) {
        pos = descend(handle, keynum, key, rcval, dbyte, &idx);
    }
    disarm_memo();
    if (pos == nullptr) return nullptr;

    const bool at_end = idx == sb->image.nentries;
    set_cur_keyidx(handle, keynum, idx);
    set_cur_ndenum(handle, keynum, sb->ownernde);
    set_cur_indx(handle, keynum, static_cast<int16_t>(at_end ? keynum : entry_keynum(pos)));
    set_cur_key(handle, at_end ? nullptr : pos);
    if (index != nullptr) *index = idx;
    return pos;
}

int16_t find_key(IDXFILE* handle) {
    const int keynum = handle->reqkeynum;
    // A failed search leaves the position as it was, so that a caller can
    // try again from the key it saved there.
    CursorSnapshot before(handle, keynum);
    const uint64_t reported = last_damage().count;
    auto failed = [handle, reported] {
        // A failed read, or damage not yet recorded deeper down.
        if (last_damage().count == reported) found_damage();
        handle->status = KR_DAMAGED;
        return int16_t{KR_DAMAGED};
    };
    int16_t idx = 0;
    uint8_t* pos =
        tree_search(handle, keynum, handle->reqkey, handle->reqrcval, handle->reqdbyte, &idx);
    if (pos == nullptr) return failed();
    if (idx == g_srchbuf.image.nentries) {
        // The leaf ends before the target: the answer is the first entry
        // of a following leaf.
        uint8_t* next = nullptr;
        if (next_leaf(handle, keynum, &next) != 0) return failed();
        if (leaf_entry_present(next)) {
            // Its key is read only once it is known to lie inside the entry.
            if (test_entry(handle, next, 0, keynum, handle->reqkey, handle->reqrcval,
                           handle->reqdbyte) == kBadKey)
                return failed();
            set_cur_indx(handle, keynum, entry_keynum(next));
        } else {
            next = nullptr;
            handle->lastcmp = handle->lastkeycmp = -1;
            set_cur_indx(handle, keynum, static_cast<int16_t>(keynum + 1));
        }
        set_cur_key(handle, next);
        pos = next;
    }
    before.keep();
    set_cur_delflag(handle, keynum, 0);
    return set_parm(handle, pos);
}

int16_t set_parm(IDXFILE* handle, uint8_t* entry) {
    int provisional;
    if (!entry_absent(entry)) {
        provisional = handle->lastcmp;
        move_data(entry, handle);
    } else {
        set_null(handle);
        provisional = -1;
    }
    handle->reqkey = handle->curkeybuf;
    int16_t st;
    if (provisional == 0)
        st = kFoundExact;
    else if (provisional < 0)
        st = kFoundNone;
    else
        st = handle->lastkeycmp != 0 ? kFoundGreater : kFoundSameKey;
    handle->status = st;
    return st;
}

void set_null(IDXFILE* handle) {
    handle->reqdatalen = 0;
    handle->retdatalen = 0;
    handle->reqrcval = 0;
    std::memset(handle->curkeybuf, 0, sizeof handle->curkeybuf);
    handle->status = kFoundNone;
    set_cur_key(handle, nullptr);
}

int16_t current_key(IDXFILE* handle) {
    const int keynum = handle->reqkeynum;
    int16_t rc = read_cursor_leaf(handle, keynum);
    if (rc != 0) {
        handle->status = rc;
        return rc;
    }
    int16_t st = kFoundNone;
    if (cur_delflag(handle, keynum) == 1) {
        set_null(handle);
    } else {
        bool damaged = false;
        uint8_t* e = leaf_entry(cur_keyidx(handle, keynum), &damaged);
        if (damaged) {
            handle->status = KR_DAMAGED;  // recorded by leaf_entry
            return KR_DAMAGED;
        }
        if (leaf_entry_present(e)) {
            move_data(e, handle);
            set_cur_indx(handle, keynum, entry_keynum(e));
            set_cur_key(handle, e);
            st = kFoundExact;
            handle->status = st;
        } else {
            set_null(handle);
        }
    }
    handle->reqkey = handle->curkeybuf;
    return st;
}

}  // namespace nol

extern "C" {

uint8_t* TREESRCH(IDXFILE* handle, int16_t keynum, const void* key, int32_t rcval,
                  int16_t dbyte) {
    NOL_API_GUARD;
    return nol::tree_search(handle, keynum, key, rcval, dbyte);
}

int32_t SCANIPTR(NODEBUF* node, int16_t keynum, const void* key, int32_t rcval, int16_t dbyte,
                 IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::scan_interior(node, keynum, key, rcval, dbyte, handle);
}

uint8_t* SCANLNDE(NODEBUF* node, int16_t keynum, const void* key, int32_t rcval, int16_t dbyte,
                  int16_t* index, IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::scan_leaf(node, keynum, key, rcval, dbyte, index, handle);
}

int16_t FINDKEY(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::find_key(handle);
}

int16_t SETPARM(IDXFILE* handle, uint8_t* entry) {
    NOL_API_GUARD;
    return nol::set_parm(handle, entry);
}

void SETNULL(IDXFILE* handle) {
    NOL_API_GUARD;
    nol::set_null(handle);
}

int16_t KRCURKEY(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::current_key(handle);
}

}  // extern "C"
