// The shortcuts of the tree search, each giving exactly what the plain
// descent gives: entry tables of interior nodes kept while their cache
// buffer holds the same image (with what bytewise key tests need of each key),
// the memo of a unique add's first descent,
// the shortcut through the cached rightmost leaf, and node images peeked
// at in the cache instead of copied into the search buffer.
#include "btree/search_shortcuts.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "btree/keys.h"
#include "btree/node.h"
#include "btree/search.h"
#include "platform/platform.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

// Entry tables of interior nodes scanned in the cache, kept while the
// buffer holds the same image: the upper levels are scanned by every
// search and change seldom. A buffer's word beside it (kept_word) names
// its table; tables go round to the buffers that ask, and there are
// enough for one in eight buffers, so a cache that holds a file holds the
// tables of its interior nodes too. Zero bytes are a free table: the
// memory is taken from the system lazily, as tables are first used.
struct EntryTable {
    const KRBCB* buf;
    uint32_t version;
    uint32_t generation;
    int count;
    KeptKeys keys;
    KeptEntry at[kPtrTabLen];
    uint16_t off[kPtrTabLen];
};
static_assert(sizeof(KeptEntry) == 24, "a probe reads few lines of records");
constexpr uint32_t kMinTables = 64;
constexpr uint32_t kMaxTables = 1 << 17;

struct EntryTables {
    EntryTable* table = nullptr;
    uint32_t count = 0;
    uint32_t next = 0;       // the next one to take for a new buffer
    uint32_t limit = 0;      // for tests: at most this many (0: no limit)
    uint32_t generation = 0;
    bool valid = false;
    // Many tables sit on large pages, as the cache's buffers do: a descent
    // reads one at every level.
    os::Pool pool;
};
EntryTables g_kept;
constexpr size_t kPooledTables = size_t{4} << 20;  // bytes

uint32_t tables_wanted() {
    uint32_t n = static_cast<uint32_t>(std::min<int>(cache_buffers(), INT32_MAX - 7) + 7) / 8;
    n = std::clamp(n, kMinTables, kMaxTables);
    return g_kept.limit != 0 ? std::min(n, g_kept.limit) : n;
}

// The tables for the cache as it is now; null when there is no memory
// for them (the caller then fills the plain table every time).
EntryTable* tables() {
    EntryTables& k = g_kept;
    if (k.valid && k.generation == cache_generation()) return k.table;
    const uint32_t want = tables_wanted();
    if (want != k.count) {
        if (k.pool.base != nullptr)
            os::pool_close(&k.pool);
        else
            std::free(k.table);
        const size_t bytes = size_t{want} * sizeof(EntryTable);
        // A fresh mapping reads as zeros, free tables, as calloc's memory.
        if (bytes >= kPooledTables && os::pool_open(&k.pool, bytes))
            k.table = reinterpret_cast<EntryTable*>(k.pool.base);
        else
            k.table = static_cast<EntryTable*>(std::calloc(want, sizeof(EntryTable)));
        k.count = k.table != nullptr ? want : 0;
    }
    k.next = 0;
    k.generation = cache_generation();
    k.valid = true;
    return k.table;
}

}  // namespace

void limit_kept_tables(uint32_t n) {
    g_kept.limit = n;
    g_kept.valid = false;
}

Fill fill_cached_table(const NODEIMAGE* img, int n, KeptEntries* kept, KeptEntry* guess) {
    const KRBCB* b = buffer_of(img);
    const uint32_t version = buffer_version(b);
    EntryTable* all = tables();
    auto holds = [&](const EntryTable& c) {
        return c.buf == b && c.version == version && c.generation == g_kept.generation &&
               c.count == n;
    };
    auto take = [&](EntryTable* c, uint32_t at) {
        *kept = {c->off, &c->keys, c->at};
        if (guess != nullptr) guess->table = at;
    };
    // A table names one buffer, the one whose word names it: a guessed
    // table that holds this image is the table the word leads to.
    if (all != nullptr && guess != nullptr && guess->table < g_kept.count &&
        holds(all[guess->table])) {
        take(&all[guess->table], guess->table);
        return Fill::Ok;
    }
    uint32_t& word = kept_word(b);
    EntryTable* t = nullptr;
    if (all != nullptr && word < g_kept.count && all[word].buf == b) {
        t = &all[word];
        if (holds(*t)) {
            take(t, word);
            return Fill::Ok;
        }
    }
    if (guess != nullptr) guess->table = kNoTable;
    uint8_t* base = const_cast<uint8_t*>(node_bytes(img));
    const Fill f = fill_table(base, g_iptrtab, n, kInteriorHeader, kNodeLen);
    if (f != Fill::Ok || all == nullptr) {
        if (t != nullptr) t->buf = nullptr;
        *kept = {};
        return f;
    }
    if (t == nullptr) {
        // Another buffer's table: that buffer fills one again when asked.
        word = g_kept.next;
        g_kept.next = g_kept.next + 1 == g_kept.count ? 0 : g_kept.next + 1;
        t = &all[word];
    }
    for (int i = 0; i <= n; ++i) t->off[i] = static_cast<uint16_t>(g_iptrtab[i] - base);
    t->buf = b;
    t->version = version;
    t->generation = g_kept.generation;
    t->count = n;
    t->keys.measured = false;
    take(t, word);
    return f;
}

void prefetch_child(const KeptEntry& guess, bool whole_image) {
    prefetch_slot(guess.slot, whole_image);
    if (guess.table >= g_kept.count || g_kept.table == nullptr) return;
    // The table's start and the records of up to 31 entries, which a
    // probe reads.
    const auto* t = reinterpret_cast<const char*>(&g_kept.table[guess.table]);
    constexpr size_t kRead = offsetof(EntryTable, at) + 31 * sizeof(KeptEntry);
    for (size_t off = 0; off < kRead + kLine; off += kLine) __builtin_prefetch(t + off);
}

const NODEIMAGE* peek_checked(IDXFILE* handle, int32_t node, uint32_t* guess) {
    if (!node_in_use(handle, node)) return (found_damage(), nullptr);
    int16_t rc = 0;
    if (guess == nullptr) return peek_node(handle, node, &rc);
    return peek_node_guessed(handle, node, guess, &rc);
}

namespace {

// A descent remembered for the search that follows it within one call
// (a unique add searches for the key, then for its place). Taking the
// leaf still in the search buffer instead of descending again is exact
// only when the second descent would read the same nodes and leave the
// cache as the first left it:
// - the first descent looked for the smallest target of the key (record
//   value INT32_MIN, piece 0), and every interior node on the path sent
//   every target with this key the same way (the entry that decided does
//   not hold the key, no sibling move);
// - nothing touched the cache since (same epoch), the leaf is still in the
//   search buffer, and the path is still that of this key number;
// - the first descent moved each node of the path to the head of the
//   list: its root did not come from the search buffer, and the cache
//   holds the whole path. Without a cache the second descent reads the
//   disk again, and a read that fails then must fail as it would.
struct DescentMemo {
    bool in_unique_add = false;  // a SameKeySearch is alive
    bool armed = false;  // record the next descent
    bool valid = false;  // a recorded descent waits to be reused
    const IDXFILE* handle = nullptr;
    int16_t fd = -1;
    int keynum = -1;
    int16_t srchmode = 0;
    uint8_t keytype = 0;
    const SEGDESC* segs = nullptr;
    int32_t leaf = -1;
    uint64_t epoch = 0;
    int keylen = 0;
    uint8_t key[kEntryMax + 16] = {};
    // The leaf's scan when it settles every target of the key, and what
    // the leaf held then.
    LeafResult settled;
    int16_t nentries = 0, freebytes = 0;
};

DescentMemo g_memo;

}  // namespace

void remember_descent(IDXFILE* handle, int keynum, const void* key, int32_t leaf,
                      const LeafResult& settled) {
    NOL_ASSERT(g_memo.in_unique_add);
    g_memo.armed = false;
    const int len = key == nullptr ? -1 : key_len(handle, keynum, key);
    if (len <= 0 || len > static_cast<int>(sizeof g_memo.key)) return;
    g_memo.valid = true;
    g_memo.handle = handle;
    g_memo.fd = handle->fd;
    g_memo.keynum = keynum;
    g_memo.srchmode = handle->srchmode;
    g_memo.keytype = handle->keytype[keynum];
    g_memo.segs = key_segs(handle, keynum);
    g_memo.leaf = leaf;
    g_memo.epoch = cache_epoch();
    g_memo.keylen = len;
    std::memcpy(g_memo.key, key, static_cast<size_t>(len));
    g_memo.settled = settled;
    g_memo.nentries = g_srchbuf.image.nentries;
    g_memo.freebytes = g_srchbuf.image.freebytes;
}

// Whether the remembered descent stands for this search; it is used once.
bool take_memo(const IDXFILE* handle, int keynum, const void* key, LeafResult* settled) {
    *settled = LeafResult{};
    if (!g_memo.valid) return false;
    g_memo.valid = false;
    const NODEBUF& sb = g_srchbuf;
    const bool same =
        key != nullptr && g_memo.handle == handle && g_memo.fd == handle->fd &&
        g_memo.keynum == keynum && g_memo.srchmode == handle->srchmode &&
        g_memo.keytype == handle->keytype[keynum] && g_memo.segs == key_segs(handle, keynum) &&
        g_memo.epoch == cache_epoch() && holds_node(&sb, handle, g_memo.leaf) &&
        handle->path[0] == g_memo.leaf && handle->pathkey == keynum &&
        key_len(handle, keynum, key) == g_memo.keylen &&
        std::memcmp(key, g_memo.key, static_cast<size_t>(g_memo.keylen)) == 0;
    // Nothing edits the search buffer in place within a unique add; its
    // count and free space stand guard for that.
    if (same && sb.image.nentries == g_memo.nentries && sb.image.freebytes == g_memo.freebytes)
        *settled = g_memo.settled;
    return same;
}

bool fast_path_applies(const IDXFILE* handle, int keynum) {
    const NODEBUF& sb = g_srchbuf;
    return names_handle(&sb, handle) && sb.ownernde != -1 &&
           sb.image.level == 0 && sb.image.rightnde < 0 && sb.image.nentries > 0 &&
           handle->path[0] == sb.ownernde && handle->pathkey == keynum;
}


void expect_same_key_search() {
    assert_library_lock();
    NOL_ASSERT(!g_memo.in_unique_add);
    g_memo.in_unique_add = true;
    g_memo.armed = true;
    g_memo.valid = false;
}

void forget_same_key_search() {
    NOL_ASSERT(g_memo.in_unique_add);
    g_memo.in_unique_add = g_memo.armed = g_memo.valid = false;
}

bool memo_armed() { return g_memo.armed; }
void disarm_memo() { g_memo.armed = false; }
void check_memo_scope() { NOL_ASSERT(g_memo.in_unique_add || (!g_memo.armed && !g_memo.valid)); }

}  // namespace nol
