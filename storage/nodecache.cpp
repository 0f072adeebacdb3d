// The node cache: buffer memory, set-up and re-sizing, lookup in
// most-recently-used order, node reads and writes with the write-back
// modes, flush, close and drop of a handle's buffers.
#include "storage/handle.h"
#include "storage/nodecache.h"

#include <cstddef>
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "storage/bracket_undo.h"
#include "storage/byteorder.h"
#include "multiuser/bracket_hooks.h"
#include "platform/platform.h"
#include "storage/diskio.h"
#include "storage/filelayer.h"
#include "storage/layout.h"
#include "storage/library.h"

namespace nol {
namespace {

// ---- memory ----------------------------------------------------------------

constexpr uint32_t kBlockMagic = 0x4E4F4C42;
// A cache buffer carved from the cache's pool: given back with the pool,
// never on its own.
constexpr uint32_t kPoolMagic = 0x4E4F4C50;
static_assert(offsetof(KRBCB, bcbimage) <= kLine, "buffer bookkeeping spans one line");

BlockHeader* header_of(void* block) { return block_header(block); }

// ---- library-wide cache state ----------------------------------------------

struct CacheState {
    int32_t count = 10;  // asked for
    bool ready = false;
    int nbufs = 0;       // in the list
    KRBCB* head = nullptr;
    KRBCB* tail = nullptr;
    KRBCB* found = nullptr;
    uint32_t found_prev = 0;  // a slot, or kNoSlot
    // Owned buffers by (owner, fd, node); free buffers are not indexed.
    KRBCB** buckets = nullptr;
    size_t mask = 0;
    // Stamp of the buffer last moved to the head.
    uint64_t clock = 0;
    // Buffers in the set of those the library marked dirty (g_dirty).
    int ndirty = 0;
    // Buffers that have an owner, so a drop or close can stop after the
    // last one.
    int nowned = 0;
    // Source of buffer versions, unique within a generation; the
    // generation changes when the cache is set up anew or the source wraps.
    uint32_t versions = 0;
    uint32_t generation = 0;
    // The buffers' memory when the cache is large (else one block each).
    os::Pool pool;
};

CacheState g;

// The slots of the buffers the library marked dirty, in no order: a flush
// finds them without walking the list down to the last of them, which in a
// large cache costs a miss in the processor's cache for every buffer on the
// way. A buffer's BlockHeader::dirty_at is its place here, kNotDirty when
// it has none.
constexpr uint32_t kNotDirty = 0xFFFFFFFF;
std::vector<uint32_t> g_dirty;
std::vector<KRBCB*> g_flushing;  // a flush's share of them, in list order
// Set once the list was handed out: a caller holding the buffers may set or
// clear bcbdirty itself, so the set no longer tells every dirty buffer and
// flushes walk the list, until the cache is set up anew.
bool g_handed_out = false;

// ---- the list ---------------------------------------------------------------
//
// The most-recently-used links sit in a side table by slot (a buffer's
// place in allocation order), 8 bytes a buffer: a move to the head then
// touches a few entries of one compact table instead of a line in each
// of three other buffers' blocks, which in a large cache all miss the
// processor's cache. The buffers' own bcbnext and bcbprev, which no
// exported call hands out, are written from the table whenever the
// library's accessors hand the list out (publish_links).
constexpr uint32_t kNoSlot = kNoCacheSlot;
struct Link {
    uint32_t prev = kNoSlot;
    uint32_t next = kNoSlot;
};
Link* g_links = nullptr;      // by slot
bool g_links_in_pool = false;  // on the pool's large pages, after its buffers
KRBCB** g_slot_buf = nullptr;  // the buffer of each slot
uint32_t g_head_slot = kNoSlot;
// Whether every buffer's bcbnext and bcbprev match the table.
bool g_published = true;

// Pool blocks lie one stride apart: their slot follows from the address
// and costs no look at the block's header.
constexpr size_t kCacheBlock = sizeof(BlockHeader) + sizeof(KRBCB);
constexpr size_t kPoolStride = (kCacheBlock + kLine - 1) / kLine * kLine;

uint32_t slot_of(const KRBCB* b) {
    if (g.pool.base != nullptr)
        return static_cast<uint32_t>(
            (reinterpret_cast<const unsigned char*>(b) - sizeof(BlockHeader) - g.pool.base) /
            kPoolStride);
    return block_header(const_cast<KRBCB*>(b))->slot;
}
KRBCB* buffer_at(uint32_t slot) { return slot == kNoSlot ? nullptr : g_slot_buf[slot]; }
// The buffer of a slot that may name none; null then. A pool's buffer
// follows from the slot without a look at the table.
KRBCB* buffer_in_slot(uint32_t slot) {
    if (slot >= static_cast<uint32_t>(g.nbufs)) return nullptr;
    if (g.pool.base != nullptr)
        return reinterpret_cast<KRBCB*>(g.pool.base + size_t{slot} * kPoolStride +
                                        sizeof(BlockHeader));
    return g_slot_buf[slot];
}
KRBCB* next_of(const KRBCB* b) { return buffer_at(g_links[slot_of(b)].next); }

// Whether b is a buffer of the list. Anything else may be any memory, so
// nothing is read through b: a pool's buffers follow from the address,
// the few buffers of a small cache are compared one by one.
bool in_list(const KRBCB* b) {
    if (b == nullptr || g_slot_buf == nullptr) return false;
    if (g.pool.base != nullptr) {
        const auto p = reinterpret_cast<uintptr_t>(b);
        const auto first = reinterpret_cast<uintptr_t>(g.pool.base) + sizeof(BlockHeader);
        if (p < first || p >= first + g.pool.used) return false;
        const uint32_t s = slot_of(b);
        return s < static_cast<uint32_t>(g.count) && g_slot_buf[s] == b;
    }
    return std::find(g_slot_buf, g_slot_buf + g.count, b) != g_slot_buf + g.count;
}

void publish_links() {
    if (g_published) return;
    KRBCB* prev = nullptr;
    for (KRBCB* b = g.head; b != nullptr; prev = b, b = b->bcbnext) {
        b->bcbprev = prev;
        b->bcbnext = next_of(b);
    }
    g_published = true;
}

// The list goes to a caller, who may change the buffers' dirty marks.
void hand_out() {
    publish_links();
    g_handed_out = true;
}

void free_links() {
    if (!g_links_in_pool) delete[] g_links;
    g_links_in_pool = false;
    delete[] g_slot_buf;
    g_links = nullptr;
    g_slot_buf = nullptr;
    g_head_slot = kNoSlot;
    g_published = true;
}

}  // namespace

NODEBUF g_srchbuf = {{}, {}, nullptr, -1, -1};
NODEBUF g_workbuf = {{}, {}, nullptr, -1, -1};

namespace {

// Large caches also find a file's buffers by node number in a table of the
// file's own: node numbers are dense, so a hit costs one load where the
// hash costs a mix and a chain. A few files have a table at a time; other
// files, and a file once one of its nodes sits in two buffers (a direct
// BCBADD), are found through the hash, which always holds every buffer.
constexpr int kTableMinBuffers = 256;
constexpr int kTables = 8;
constexpr int32_t kTableMaxSlots = 1 << 24;
struct NodeTable {
    const IDXFILE* owner = nullptr;  // null: free
    int16_t fd = -1;
    bool exact = true;  // every indexed buffer of the file is in its slot
    int32_t used = 0;   // slots holding a buffer
    std::vector<KRBCB*> slot;
};
NodeTable g_tables[kTables];
int g_last_table = 0;
// A file was indexed without a table since the cache last held no owned
// buffer: a table made now could miss that file's buffers, so none is
// made until then.
bool g_tables_full = false;

void reset_tables() {
    g_tables_full = false;
    for (NodeTable& t : g_tables) {
        t.owner = nullptr;
        t.fd = -1;
        t.exact = true;
        t.used = 0;
        std::vector<KRBCB*>().swap(t.slot);
    }
}

// The table of (owner, fd), or null.
NodeTable* table_of(const IDXFILE* owner, int16_t fd) {
    NodeTable* t = &g_tables[g_last_table];
    if (t->owner == owner && t->fd == fd) return t;
    for (int i = 0; i < kTables; ++i)
        if (g_tables[i].owner == owner && g_tables[i].fd == fd) {
            g_last_table = i;
            return &g_tables[i];
        }
    return nullptr;
}

void table_add(KRBCB* b) {
    if (g.count < kTableMinBuffers) return;
    NodeTable* t = table_of(b->bcbowner, b->bcbfd);
    if (t == nullptr) {
        for (NodeTable& free : g_tables)
            if (free.owner == nullptr) {
                t = &free;
                break;
            }
        if (t == nullptr || g_tables_full) {
            g_tables_full = true;  // the hash finds this file's buffers
            return;
        }
        t->owner = b->bcbowner;
        t->fd = b->bcbfd;
        t->exact = true;
    }
    const int32_t node = b->bcbnode;
    if (!t->exact) return;
    if (node < 0 || node >= kTableMaxSlots) {
        t->exact = false;
        return;
    }
    if (static_cast<size_t>(node) >= t->slot.size()) {
        try {
            t->slot.resize(std::max<size_t>(static_cast<size_t>(node) + 1, 2 * t->slot.size()));
        } catch (const std::bad_alloc&) {
            t->exact = false;
            return;
        }
    }
    if (t->slot[node] != nullptr) {
        t->exact = false;  // a node in two buffers: only the stamps can choose
        return;
    }
    t->slot[node] = b;
    ++t->used;
}

void table_remove(const KRBCB* b) {
    NodeTable* t = table_of(b->bcbowner, b->bcbfd);
    if (t == nullptr) return;
    const int32_t node = b->bcbnode;
    if (node >= 0 && static_cast<size_t>(node) < t->slot.size() && t->slot[node] == b) {
        t->slot[node] = nullptr;
        --t->used;
    }
    if (t->used == 0 && t->exact) {
        // The file has no buffer left here: the table goes to the next one.
        t->owner = nullptr;
        t->fd = -1;
        t->exact = true;
        std::vector<KRBCB*>().swap(t->slot);
    }
}

size_t bucket_of(const IDXFILE* owner, int16_t fd, int32_t node) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
    h ^= (static_cast<uint64_t>(static_cast<uint16_t>(fd)) << 32) ^ static_cast<uint32_t>(node);
    // Final mix of splitmix64: node numbers are dense, pointers aligned.
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return static_cast<size_t>(h) & g.mask;
}

void unindex(KRBCB* b) {
    if (b->bcbowner == nullptr || g.buckets == nullptr) return;
    KRBCB** link = &g.buckets[bucket_of(b->bcbowner, b->bcbfd, b->bcbnode)];
    while (*link != nullptr && *link != b) link = &(*link)->bcbhash;
    if (*link == b) *link = b->bcbhash;
    b->bcbhash = nullptr;
    table_remove(b);
}

void index(KRBCB* b) {
    if (b->bcbowner == nullptr || g.buckets == nullptr) return;
    KRBCB** bucket = &g.buckets[bucket_of(b->bcbowner, b->bcbfd, b->bcbnode)];
    b->bcbhash = *bucket;
    *bucket = b;
    table_add(b);
}

// Every new image of a buffer comes with a new identity (a read, BCBADD),
// so this is also where its version changes.
void set_identity(KRBCB* b, IDXFILE* owner, int16_t fd, int32_t node) {
    assert_library_lock();
    ++g_cache_epoch;
    if (++g.versions == 0) ++g.generation;
    header_of(b)->version = g.versions;
    // A new image of the node the buffer already holds (a node written
    // back into its own buffer): it stays where it is indexed.
    if (owner != nullptr && b->bcbowner == owner && b->bcbfd == fd && b->bcbnode == node) return;
    if ((b->bcbowner != nullptr) != (owner != nullptr)) g.nowned += owner != nullptr ? 1 : -1;
    unindex(b);
    b->bcbowner = owner;
    b->bcbfd = fd;
    b->bcbnode = node;
    index(b);
    if (g.nowned == 0) reset_tables();
}

// A buffer joins or leaves the set of dirty buffers, and ndirty follows.
[[gnu::noinline]] void change_dirty(KRBCB* b, bool dirty) {
    g.ndirty += dirty ? 1 : -1;
    BlockHeader* h = header_of(b);
    if (dirty) {
        h->dirty_at = static_cast<uint32_t>(g_dirty.size());
        g_dirty.push_back(slot_of(b));  // room for every buffer is reserved
    } else {
        const uint32_t last = g_dirty.back();
        g_dirty[h->dirty_at] = last;
        header_of(g_slot_buf[last])->dirty_at = h->dirty_at;
        h->dirty_at = kNotDirty;
        g_dirty.pop_back();
    }
}

// Every change of a dirty mark by the library goes through here, keeping
// ndirty and the set of dirty buffers exact. The set goes by its own
// record, not by bcbdirty, which a caller may have changed.
void set_dirty(KRBCB* b, bool dirty) {
    assert_library_lock();
    if ((header_of(b)->dirty_at != kNotDirty) != dirty) change_dirty(b, dirty);
    b->bcbdirty = dirty ? 1 : 0;
}

// A free buffer is never written back, so its dirty mark goes with it.
void release(KRBCB* b) {
    set_identity(b, nullptr, -1, -1);
    set_dirty(b, false);
}

// The buffer nearest the head holding (handle, fd, node), or null. Only a
// direct BCBADD can put one node in two buffers; the stamp then picks the
// one the list would meet first. A file with an exact table has each node
// in one buffer at most: a guessed buffer that holds the node is the one,
// found without the table's line.
KRBCB* lookup(const IDXFILE* handle, int32_t node, uint32_t guess = kNoSlot) {
    if (const NodeTable* t = table_of(handle, handle->fd); t != nullptr && t->exact) {
        if (KRBCB* b = buffer_in_slot(guess);
            b != nullptr && b->bcbnode == node && names_handle(b, handle))
            return b;
        return node >= 0 && static_cast<size_t>(node) < t->slot.size() ? t->slot[node] : nullptr;
    }
    KRBCB* best = nullptr;
    for (KRBCB* b = g.buckets[bucket_of(handle, handle->fd, node)]; b; b = b->bcbhash)
        if (names_handle(b, handle) && b->bcbnode == node &&
            (best == nullptr || b->bcbstamp > best->bcbstamp))
            best = b;
    return best;
}

void move_to_head(KRBCB* b) {
    assert_library_lock();
    ++g_cache_epoch;
    if (b == g.head) return;
    const uint32_t s = slot_of(b);
    Link& l = g_links[s];
    g_links[l.prev].next = l.next;
    if (l.next != kNoSlot)
        g_links[l.next].prev = l.prev;
    else
        g.tail = buffer_at(l.prev);
    l.prev = kNoSlot;
    l.next = g_head_slot;
    g_links[g_head_slot].prev = s;
    g_head_slot = s;
    g.head = b;
    g_published = false;
    b->bcbstamp = ++g.clock;
    if (b == g.found) g.found_prev = kNoSlot;
}

bool scan(const IDXFILE* handle, int32_t node, uint32_t guess = kNoSlot) {
    if (g.nbufs == 0) {
        g.found = nullptr;
        g.found_prev = kNoSlot;
        return false;
    }
    KRBCB* b = lookup(handle, node, guess);
    bool hit = b != nullptr;
    g.found = hit ? b : g.tail;
    g.found_prev = g_links[slot_of(g.found)].prev;
    return hit;
}

// Asks for every line of a buffer's image at once: the moves in the list
// that follow miss the processor's cache too, and the image is read or
// written next.
void prefetch_image(const KRBCB* b) {
    const auto* p = reinterpret_cast<const char*>(b->bcbimage);
    for (size_t off = 0; off < KR_NODELEN; off += kLine) __builtin_prefetch(p + off);
    // The bookkeeping: the version and the search's word, and the stamp.
    __builtin_prefetch(block_header(const_cast<KRBCB*>(b)));
    __builtin_prefetch(b, 1);
}

bool locnode(const IDXFILE* handle, int32_t node, uint32_t guess = kNoSlot) {
    // The head itself (a node written right after it was read): no buffer
    // nearer the head can hold it, and it stays where it is.
    if (KRBCB* h = g.head; h != nullptr && h->bcbnode == node && names_handle(h, handle)) {
        g.found = h;
        g.found_prev = kNoSlot;
        ++g_cache_epoch;
        return true;
    }
    bool hit = scan(handle, node, guess);
    // A guessed buffer's lines were asked for by whoever guessed it, as
    // far as it reads them.
    if (hit && slot_of(g.found) != guess) prefetch_image(g.found);
    if (g.found != nullptr) move_to_head(g.found);
    return hit;
}

// ---- caller's node buffers -------------------------------------------------

void forget_library_buffers(const IDXFILE* handle) {
    if (names_handle(&g_srchbuf, handle)) clear_owner(&g_srchbuf);
    if (names_handle(&g_workbuf, handle)) clear_owner(&g_workbuf);
}

// Reads node n and brings it to the library's order. The caller's image is
// only replaced once the read succeeded: a half-read image under the old
// owner fields would be taken for the old node.
int16_t read_node(IDXFILE* handle, NODEIMAGE* out, int32_t node) {
    NODEIMAGE image;
    int16_t rc = disk_read(handle, &image, node);
    if (rc != 0) return rc;
    node_to_native(&image, handle->byteorder);
    std::memcpy(out, &image, sizeof image);
    return 0;
}

// Writes an image held in the library's order as node n of the handle's
// file, leaving the image itself untouched.
int16_t write_node(IDXFILE* handle, const void* native, int32_t node) {
    NODEIMAGE image;
    std::memcpy(&image, native, sizeof image);
    node_to_file(&image, handle->byteorder);
    return disk_write(handle, &image, node);
}

// The cache's view of the handle's nodes is stale once another program
// changed the file. Inside a bracket the lock's validation holds: no call.
void revalidate(IDXFILE* handle) {
    if (is_shared(handle) && handle->lockstate != 'L' && validate_buffers(handle) != 0)
        drop_buffers(handle);
}

NODEIMAGE* image_of(KRBCB* b) { return reinterpret_cast<NODEIMAGE*>(b->bcbimage); }

// Before node n of a handle in a write bracket changes, its image is kept
// for the bracket's undo: the cache buffer's when `holder` holds the node,
// else the file's (a node not in the cache is on the disk as it stands).
// 0, or the status of that read; the node must not change then.
int16_t keep_before_image(IDXFILE* handle, int32_t node, KRBCB* holder) {
    if (!BracketUndo::any()) return 0;
    BracketUndo* undo = BracketUndo::wants(handle, node);
    if (undo == nullptr) return 0;
    if (holder != nullptr && names_handle(holder, handle) && holder->bcbnode == node) {
        undo->keep(node, *image_of(holder));
        return 0;
    }
    NODEIMAGE image;
    if (int16_t rc = read_node(handle, &image, node); rc != 0) return rc;
    undo->keep(node, image);
    return 0;
}

// The cache buffer holding node n once it has been read: found and moved
// to the head of the list, or the least recently used buffer, written
// back when dirty and filled from the disk. Null, with the status in *rc,
// when that fails; a buffer whose read failed keeps its old node. The
// cache must have buffers.
KRBCB* fetch(IDXFILE* handle, int32_t node, int16_t* rc, uint32_t guess = kNoSlot) {
    revalidate(handle);
    if (locnode(handle, node, guess)) return g.head;
    KRBCB* b = g.head;
    if (b->bcbdirty) {
        *rc = write_buffer(handle, b);
        if (*rc != 0) return nullptr;
    }
    *rc = read_node(handle, image_of(b), node);
    if (*rc != 0) return nullptr;
    set_identity(b, handle, handle->fd, node);
    set_dirty(b, false);
    return b;
}

// The counts kept of dirty and of owned buffers are those of the list.
void check_counts() {
#if NOL_ASSERTIONS_ON
    int dirty = 0, owned = 0, bufs = 0;
    for (const KRBCB* b = g.head; b != nullptr; b = next_of(b)) {
        const uint32_t at = block_header(const_cast<KRBCB*>(b))->dirty_at;
        NOL_ASSERT(at == kNotDirty || (at < g_dirty.size() && g_slot_buf[g_dirty[at]] == b));
        NOL_ASSERT(g_handed_out || (at != kNotDirty) == (b->bcbdirty != 0));
        dirty += at != kNotDirty;
        owned += b->bcbowner != nullptr;
        ++bufs;
    }
    NOL_ASSERT(dirty == g.ndirty);
    NOL_ASSERT(g_dirty.size() == static_cast<size_t>(g.ndirty));
    NOL_ASSERT(owned == g.nowned);
    NOL_ASSERT(bufs == g.nbufs);
#endif
}

// Caches this large take their buffers from one pool on large pages: a
// hit in a cache of many megabytes otherwise also misses the processor's
// address translation.
constexpr int kPoolMinBuffers = 256;

// One cache buffer's memory, with the failure rule of KRALLOCBUF.
KRBCB* alloc_cache_buffer(IDXFILE* handle) {
    if (g.pool.base == nullptr) return static_cast<KRBCB*>(alloc_block(handle, sizeof(KRBCB)));
    auto* hdr = static_cast<BlockHeader*>(os::pool_alloc(&g.pool, kCacheBlock));
    if (hdr == nullptr) {
        if (handle != nullptr) handle->pendstatus = KR_NOMEMORY;
        return nullptr;
    }
    hdr->magic = kPoolMagic;
    hdr->size = sizeof(KRBCB);
    hdr->kept = kNoSlot;
    hdr->dirty_at = kNotDirty;
    return reinterpret_cast<KRBCB*>(hdr + 1);
}

void free_list() {
    if (g.pool.base != nullptr) {
        for (KRBCB* b = g.head; b != nullptr; b = next_of(b)) header_of(b)->magic = 0;
        os::pool_close(&g.pool);
        g.head = g.tail = nullptr;
        g.nbufs = 0;
        free_links();
        return;
    }
    while (g.head != nullptr) {
        KRBCB* next = next_of(g.head);
        if (free_block(nullptr, g.head) != 0) {
            // Keep what is left a well-formed list.
            g_links[g_head_slot].prev = kNoSlot;
            g_published = false;
            return;
        }
        g.head = next;
        g_head_slot = next != nullptr ? slot_of(next) : kNoSlot;
        --g.nbufs;
    }
    g.tail = nullptr;
    g.nbufs = 0;
    free_links();
}

}  // namespace

int32_t cache_count() {
    NOL_API_GUARD;
    return g.count;
}
bool cache_ready() {
    NOL_API_GUARD;
    return g.ready;
}
int cache_buffers() {
    NOL_API_GUARD;
    return g.nbufs;
}
KRBCB* cache_head() {
    NOL_API_GUARD;
    hand_out();
    return g.head;
}
KRBCB* cache_tail() {
    NOL_API_GUARD;
    hand_out();
    return g.tail;
}
KRBCB* cache_found() {
    NOL_API_GUARD;
    hand_out();
    return g.found;
}
KRBCB* cache_found_prev() {
    NOL_API_GUARD;
    hand_out();
    return buffer_at(g.found_prev);
}
uint64_t g_cache_epoch = 0;

// Called on every search: no guard of its own, the caller's holds.
uint32_t cache_generation() {
    assert_library_lock();
    return g.generation;
}

const KRBCB* buffer_of(const NODEIMAGE* image) {
    return reinterpret_cast<const KRBCB*>(reinterpret_cast<const uint8_t*>(image) -
                                          offsetof(KRBCB, bcbimage));
}

const NODEIMAGE* peek_node(IDXFILE* handle, int32_t node, int16_t* rc) {
    uint32_t guess = kNoSlot;
    return peek_node_guessed(handle, node, &guess, rc);
}

void prefetch_slot(uint32_t slot, bool whole_image) {
    const KRBCB* b = buffer_in_slot(slot);
    if (b == nullptr) return;
    const auto* p = reinterpret_cast<const char*>(b);
    __builtin_prefetch(block_header(const_cast<KRBCB*>(b)));
    __builtin_prefetch(&g_links[slot], 1);
    __builtin_prefetch(p, 1);
    static_assert(offsetof(KRBCB, bcbimage) + offsetof(NODEIMAGE, entries) <= 2 * kLine);
    if (!whole_image) {
        __builtin_prefetch(p + kLine);
        return;
    }
    for (size_t off = kLine; off < sizeof(KRBCB); off += kLine) __builtin_prefetch(p + off);
}

uint32_t cache_slot(const KRBCB* b) {
    assert_library_lock();
    return in_list(b) ? slot_of(b) : kNoSlot;
}

bool cache_holds(const KRBCB* b) {
    assert_library_lock();
    return in_list(b);
}

const NODEIMAGE* peek_node_guessed(IDXFILE* handle, int32_t node, uint32_t* guess,
                                   int16_t* rc) {
    assert_library_lock();
    const uint32_t tried = *guess;
    *guess = kNoSlot;
    *rc = 0;
    if (node < 0) {
        *rc = nol::found_damage();
        return nullptr;
    }
    if (holds_node(&g_srchbuf, handle, node)) return &g_srchbuf.image;
    if (g.nbufs == 0) {
        *rc = node_read(handle, &g_srchbuf, node);
        return *rc == 0 ? &g_srchbuf.image : nullptr;
    }
    ++g_cache_epoch;
    KRBCB* b = fetch(handle, node, rc, tried);
    if (b == nullptr) return nullptr;
    *guess = g_head_slot;
    return image_of(b);
}

void* alloc_block(IDXFILE* handle, int32_t size) {
    void* block = size < 0 ? nullptr
                           : os::global_alloc(sizeof(BlockHeader) +
                                                   static_cast<size_t>(size));
    if (block == nullptr) {
        if (handle != nullptr) handle->pendstatus = size < 0 ? KR_BADARG : KR_NOMEMORY;
        return nullptr;
    }
    auto* hdr = static_cast<BlockHeader*>(block);
    hdr->magic = kBlockMagic;
    hdr->size = size;
    hdr->slot = kNoSlot;
    hdr->kept = kNoSlot;
    hdr->dirty_at = kNotDirty;
    return hdr + 1;
}

int16_t free_block(IDXFILE*, void* block) {
    if (block == nullptr) return -1;
    BlockHeader* hdr = header_of(block);
    if (hdr->magic != kBlockMagic) return -1;
    hdr->magic = 0;
    os::global_free(hdr);
    return 0;
}

int16_t init_cache(IDXFILE* handle) {
    ++g_cache_epoch;
    ++g.generation;
    if (g.ready) return 0;
    int16_t rc = INITKORBAL(handle);
    if (rc != 0) return rc;
    clear_owner(&g_srchbuf);
    clear_owner(&g_workbuf);
    g.head = g.tail = g.found = nullptr;
    g.found_prev = kNoSlot;
    g.nbufs = 0;
    if (g.count > 0) {
        // Twice as many buckets as buffers: a lookup walks its whole chain,
        // and in a large cache each link is a miss in the processor's cache.
        size_t buckets = 1;
        while (buckets < 2 * static_cast<size_t>(g.count)) buckets <<= 1;
        g.buckets = new (std::nothrow) KRBCB*[buckets]();
        if (g.buckets == nullptr) {
            if (handle != nullptr) handle->pendstatus = KR_NOMEMORY;
            return KR_NOMEMORY;
        }
        g.mask = buckets - 1;
        g_links = new (std::nothrow) Link[static_cast<size_t>(g.count)];
        g_slot_buf = new (std::nothrow) KRBCB*[static_cast<size_t>(g.count)];
        bool reserved = true;
        try {
            g_dirty.reserve(static_cast<size_t>(g.count));
            g_flushing.reserve(static_cast<size_t>(g.count));
        } catch (const std::bad_alloc&) {
            reserved = false;
        }
        if (g_links == nullptr || g_slot_buf == nullptr || !reserved) {
            free_links();
            delete[] g.buckets;
            g.buckets = nullptr;
            if (handle != nullptr) handle->pendstatus = KR_NOMEMORY;
            return KR_NOMEMORY;
        }
        // Without the pool the buffers come one block at a time. With it
        // the links follow the buffers, so that a move in the list costs
        // no translation miss either; only the buffers are taken from it.
        const size_t pooled = static_cast<size_t>(g.count) * kPoolStride;
        if (g.count >= kPoolMinBuffers &&
            os::pool_open(&g.pool, pooled + static_cast<size_t>(g.count) * sizeof(Link))) {
            delete[] g_links;
            g_links = new (g.pool.base + pooled) Link[static_cast<size_t>(g.count)];
            g_links_in_pool = true;
        }
        for (int i = 0; i < g.count; ++i) {
            KRBCB* b = alloc_cache_buffer(handle);
            if (b == nullptr) {
                free_list();
                free_links();
                delete[] g.buckets;
                g.buckets = nullptr;
                return KR_NOMEMORY;
            }
            const auto slot = static_cast<uint32_t>(i);
            header_of(b)->slot = slot;
            NOL_ASSERT(slot_of(b) == slot);
            g_slot_buf[slot] = b;
            g_links[slot] = {i > 0 ? slot - 1 : kNoSlot, kNoSlot};
            if (i > 0) g_links[slot - 1].next = slot;
            else g_head_slot = slot;
            b->bcbowner = nullptr;
            b->bcbfd = -1;
            b->bcbnode = -1;
            b->bcbdirty = 0;
            header_of(b)->version = ++g.versions;
            b->bcbnext = nullptr;
            b->bcbhash = nullptr;
            b->bcbprev = g.tail;
            // Allocation order is list order: the first is the head.
            b->bcbstamp = static_cast<uint64_t>(g.count - i);
            if (g.tail != nullptr)
                g.tail->bcbnext = b;
            else
                g.head = b;
            g.tail = b;
            ++g.nbufs;
        }
        g.clock = static_cast<uint64_t>(g.count);
    }
    g_published = true;
    g.ndirty = 0;
    g_dirty.clear();
    g_handed_out = false;
    g.nowned = 0;
    reset_tables();
    g.ready = true;
    return 0;
}

int16_t end_cache(IDXFILE*) {
    ++g_cache_epoch;
    ++g.generation;
    clear_owner(&g_srchbuf);
    clear_owner(&g_workbuf);
    if (!g.ready) return 0;
    check_counts();
    for (KRBCB* b = g.head; b != nullptr; b = next_of(b))
        if (b->bcbowner != nullptr) return -1;
    free_list();
    if (g.head != nullptr) return -1;
    delete[] g.buckets;
    g.buckets = nullptr;
    g.mask = 0;
    g.found = nullptr;
    g.found_prev = kNoSlot;
    reset_tables();
    // Also with no buffers: the next set-up must use the new count.
    g.ready = false;
    return 0;
}

int16_t set_cache_size(int32_t count) {
    if (count < 0) return KR_BADARG;
    if (g.ready) {
        int16_t rc = end_cache(nullptr);
        if (rc != 0) return rc;
    }
    g.count = count;
    return init_cache(nullptr);
}

int16_t scan_cache(IDXFILE* handle, int32_t node) {
    ++g_cache_epoch;
    if (handle == nullptr) return KR_BADARG;
    return scan(handle, node) ? 1 : 0;
}

int16_t locate_node(IDXFILE* handle, int32_t node) {
    if (handle == nullptr) return KR_BADARG;
    return locnode(handle, node) ? 1 : 0;
}

int16_t put_on_top(KRBCB* buffer) {
    if (!in_list(buffer)) return KR_BADARG;
    move_to_head(buffer);
    return 0;
}

int16_t write_buffer(IDXFILE* handle, KRBCB* cachebuf) {
    ++g_cache_epoch;
    if (cachebuf == nullptr) return KR_BADARG;
    IDXFILE* owner = cachebuf->bcbowner;
    if (owner == nullptr) {
        set_dirty(cachebuf, false);  // no file to write to
        return 0;
    }
    // The owner's byte order: the buffer may belong to another file than
    // the one whose call evicts it.
    int16_t rc = write_node(owner, cachebuf->bcbimage, cachebuf->bcbnode);
    if (rc != 0) return rc;
    set_dirty(cachebuf, false);
    return after_write_back(handle != nullptr ? handle : owner);
}

int16_t add_to_buffer(NODEBUF* node, KRBCB* cachebuf, int32_t number, IDXFILE* handle) {
    ++g_cache_epoch;
    if (node == nullptr || cachebuf == nullptr || handle == nullptr) return KR_BADARG;
    // Node -1 would lie on block 0.
    if (number < 0) return found_damage();
    if (int16_t rc = keep_before_image(handle, number, cachebuf); rc != 0) return rc;
    set_identity(cachebuf, handle, handle->fd, number);
    int16_t rc = number < handle->nodecount ? int16_t{0} : found_damage();
    copy_image(cachebuf->bcbimage, &node->image);
    set_dirty(cachebuf, true);
    switch (handle->filemode) {
    case kWriteLeaves:
        if (node->image.level == 0) rc = write_buffer(handle, cachebuf);
        break;
    case kWriteNodes:
        // A failed write leaves the buffer dirty: the file does not hold
        // this image, so the cache must write it again before it is trusted.
        rc = write_buffer(handle, cachebuf);
        break;
    default:
        break;  // written back later
    }
    return rc;
}

namespace {
const KRBCB* g_read_source = nullptr;
}  // namespace

const KRBCB* last_read_source() { return g_read_source; }

int16_t node_read(IDXFILE* handle, NODEBUF* buffer, int32_t node) {
    uint32_t guess = kNoSlot;
    return node_read_guessed(handle, buffer, node, &guess);
}

int16_t node_read_guessed(IDXFILE* handle, NODEBUF* buffer, int32_t node, uint32_t* guess) {
    const uint32_t tried = *guess;
    *guess = kNoSlot;
    if (handle == nullptr || buffer == nullptr) return KR_BADARG;
    if (node < 0) return found_damage();  // a link that names no node
    if (buffer == &g_srchbuf && holds_node(buffer, handle, node)) return 0;

    ++g_cache_epoch;
    g_read_source = nullptr;
    int16_t rc = 0;
    if (g.nbufs == 0) {
        rc = read_node(handle, &buffer->image, node);
    } else {
        const KRBCB* b = fetch(handle, node, &rc, tried);
        if (b == nullptr) return rc;
        std::memcpy(&buffer->image, b->bcbimage, KR_NODELEN);
        g_read_source = b;
        *guess = g_head_slot;
    }
    if (rc == 0) {
        std::memset(buffer->spill, 0, sizeof buffer->spill);
        set_owner(buffer, handle, node);
    }
    return rc;
}

int16_t node_write(IDXFILE* handle, NODEBUF* buffer, int32_t node) {
    ++g_cache_epoch;
    if (handle == nullptr || buffer == nullptr) return KR_BADARG;
    // A node in overflow never reaches the file.
    if (buffer->image.freebytes < 0 || buffer->image.nentries < 0) return found_damage();
    if (node < 0) return found_damage();
    handle->hdrdirty = 1;
    set_owner(buffer, handle, node);
    if (buffer == &g_workbuf && g_srchbuf.ownernde == node)
        clear_owner(&g_srchbuf);

    if (g.nbufs == 0) {
        if (int16_t rc = keep_before_image(handle, node, nullptr); rc != 0) return rc;
        return write_node(handle, &buffer->image, node);
    }

    revalidate(handle);
    if (!locnode(handle, node) && g.head->bcbdirty) {
        int16_t rc = write_buffer(handle, g.head);
        if (rc != 0) return rc;
    }
    return add_to_buffer(buffer, g.head, node, handle);
}

void copy_image(void* dst, const void* src, size_t len) { std::memcpy(dst, src, len); }

int16_t restore_node(IDXFILE* handle, int32_t node, const NODEIMAGE* image) {
    ++g_cache_epoch;
    if (holds_node(&g_srchbuf, handle, node)) clear_owner(&g_srchbuf);
    if (holds_node(&g_workbuf, handle, node)) clear_owner(&g_workbuf);
    KRBCB* b = g.nbufs != 0 ? lookup(handle, node) : nullptr;
    if (b == nullptr) {
        // Not in the cache: the file may hold the new image.
        int16_t rc = write_node(handle, image, node);
        if (rc == 0 || g.nbufs == 0) return rc;
        // The cache keeps the image until it can be written.
        b = g.tail;
        if (b->bcbdirty && (rc = write_buffer(handle, b)) != 0) return rc;
    }
    copy_image(b->bcbimage, image);
    set_identity(b, handle, handle->fd, node);  // a new image, a new version
    set_dirty(b, true);
    return 0;
}

int16_t flush_buffers(IDXFILE* handle) {
    if (handle == nullptr) return KR_BADARG;
    // Without a cache the nodes went straight to the file, but they may
    // still be on their way to it: another machine reads the server's copy.
    if (g.nbufs == 0) return flush_system(handle);
    check_counts();
    if (g_handed_out) {
        for (KRBCB* b = g.head; b != nullptr; b = next_of(b)) {
            if (!names_handle(b, handle)) continue;
            if (b->bcbdirty)
                if (int16_t rc = write_buffer(handle, b); rc != 0) return rc;
            set_dirty(b, false);
        }
        return flush_system(handle);
    }
    // The handle's dirty buffers in the list's order, most recently used
    // first: stamps grow towards the head.
    std::vector<KRBCB*>& mine = g_flushing;
    mine.clear();
    for (uint32_t slot : g_dirty)
        if (KRBCB* b = g_slot_buf[slot]; names_handle(b, handle)) mine.push_back(b);
    std::sort(mine.begin(), mine.end(),
              [](const KRBCB* x, const KRBCB* y) { return x->bcbstamp > y->bcbstamp; });
    for (KRBCB* b : mine)
        if (int16_t rc = write_buffer(handle, b); rc != 0) return rc;
    return flush_system(handle);
}

int16_t close_buffers(IDXFILE* handle) {
    ++g_cache_epoch;
    if (handle == nullptr) return KR_BADARG;
    forget_library_buffers(handle);
    if (g.nbufs == 0) return flush_system(handle);
    check_counts();
    int owned_ahead = g.nowned;
    for (KRBCB* b = g.head; b != nullptr && owned_ahead > 0; b = next_of(b)) {
        if (b->bcbowner != nullptr) --owned_ahead;
        if (!names_handle(b, handle)) continue;
        if (b->bcbdirty) {
            int16_t rc = write_buffer(handle, b);
            if (rc != 0) return rc;
        }
        release(b);
    }
    return flush_system(handle);
}

int16_t drop_buffers(IDXFILE* handle) {
    ++g_cache_epoch;
    if (handle == nullptr) return KR_BADARG;
    forget_library_buffers(handle);
    check_counts();
    // Past the last buffer with any owner there is nothing to drop.
    int owned_ahead = g.nowned;
    for (KRBCB* b = g.head; b != nullptr && owned_ahead > 0; b = next_of(b)) {
        if (b->bcbowner != nullptr) --owned_ahead;
        if (names_handle(b, handle)) release(b);
    }
    return 0;
}

}  // namespace nol

extern "C" {

void* KRALLOCBUF(IDXFILE* handle, int32_t size) {
    NOL_API_GUARD;
    return nol::alloc_block(handle, size);
}

int16_t KRDEALLOCBUF(IDXFILE* handle, void* block) {
    NOL_API_GUARD;
    return nol::free_block(handle, block);
}

int16_t INITBCB(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::init_cache(handle);
}

int16_t ENDBCB(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::end_cache(handle);
}

int16_t KRBUFNUM(int16_t count) {
    NOL_API_GUARD;
    return KRBUFNUML(count);
}

int16_t KRBUFNUML(int32_t count) {
    NOL_API_GUARD;
    return nol::set_cache_size(count);
}

int16_t SCANBUF(IDXFILE* handle, int32_t node) {
    NOL_API_GUARD;
    return nol::scan_cache(handle, node);
}

int16_t LOCNODE(IDXFILE* handle, int32_t node) {
    NOL_API_GUARD;
    return nol::locate_node(handle, node);
}

int16_t PUTTOP(KRBCB* buffer) {
    NOL_API_GUARD;
    return nol::put_on_top(buffer);
}

// Memory that is no buffer of the list is refused, as by PUTTOP: the
// cache's bookkeeping lies in front of its own buffers only.
int16_t BCBWRITE(IDXFILE* handle, KRBCB* cachebuf) {
    NOL_API_GUARD;
    if (!nol::cache_holds(cachebuf)) return KR_BADARG;
    return nol::write_buffer(handle, cachebuf);
}

int16_t BCBADD(NODEBUF* node, KRBCB* cachebuf, int32_t number, IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::cache_holds(cachebuf)) return KR_BADARG;
    return nol::add_to_buffer(node, cachebuf, number, handle);
}

int16_t NODEREAD(IDXFILE* handle, NODEBUF* buffer, int32_t node) {
    NOL_API_GUARD;
    return nol::node_read(handle, buffer, node);
}

int16_t NODEWRTE(IDXFILE* handle, NODEBUF* buffer, int32_t node) {
    NOL_API_GUARD;
    return nol::node_write(handle, buffer, node);
}

int16_t BFLUSH(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::flush_buffers(handle);
}

int16_t CLSBCB(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::close_buffers(handle);
}

int16_t CLRBCB(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::drop_buffers(handle);
}

}  // extern "C"
