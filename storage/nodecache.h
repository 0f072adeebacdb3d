// The node cache: one list of node buffers shared by every open index
// file, most recently used first, reused from the least recently used end.
//
// The list is what callers see. Behind it a hash index keyed by (owner
// handle, file handle, node number) finds a buffer without walking the
// list, and the prev links and a tail pointer reach the least recently
// used buffer at once, so a cache of thousands of buffers stays fast. The
// identity fields of a buffer (bcbowner, bcbfd, bcbnode) must only change
// through the cache routines, which keep the index in step. Its dirty mark
// a caller holding the list may set or clear: flushes, closes and
// evictions go by the mark as they find it.
#pragma once

#include <noldb3.h>

#include <cstddef>
#include <cstdint>

#include "storage/library.h"

namespace nol {

// Buffers asked for (KRBUFNUM); 10 until changed.
int32_t cache_count();
// Whether the cache is set up (INITBCB succeeded and ENDBCB has not run).
bool cache_ready();
// Buffers actually in the list; 0 means every node access goes to disk.
int cache_buffers();
// Most recently used buffer; walk on with bcbnext. Null when empty. The
// list's links are kept apart from the buffers (see nodecache.cpp): these
// accessors first bring every bcbnext and bcbprev up to date, which stay
// so until the next call into the cache.
KRBCB* cache_head();
// Least recently used buffer, the next one to be reused.
KRBCB* cache_tail();
// What the last SCANBUF (or LOCNODE) remembered: the buffer found, or the
// least recently used one, and its predecessor in the list.
KRBCB* cache_found();
KRBCB* cache_found_prev();

// Changes whenever the cache's order or contents, or a node, may have
// changed: every node read past the search buffer, every node write,
// every move in the list and every drop. Two equal readings mean nothing
// touched the cache in between.
// Called on every search and step: no guard of its own, the caller's holds.
extern uint64_t g_cache_epoch;
inline uint64_t cache_epoch() {
    assert_library_lock();
    return g_cache_epoch;
}

// Node n for reading only, as NODEREAD into the search buffer finds it
// (the search buffer when it holds the node; with no cache buffers, read
// into the search buffer), except that a node in the cache is not copied:
// the image returned is the cache buffer's own, 1024 bytes without a spill
// area, valid until the next call into the cache. The search buffer keeps
// what it held then. Null with the status in *rc on failure.
const NODEIMAGE* peek_node(IDXFILE* handle, int32_t node, int16_t* rc);

// A buffer's place in the cache, a guess an earlier read leaves for the
// next one of the same node (kNoCacheSlot: none).
inline constexpr uint32_t kNoCacheSlot = 0xFFFFFFFF;
uint32_t cache_slot(const KRBCB* b);
// Whether b is one of the cache's buffers (any other memory is not read).
bool cache_holds(const KRBCB* b);
// peek_node and node_read that look first in the buffer of slot *guess,
// which may hold anything: it is taken only when that buffer holds the
// node and no other buffer can, so the result and the list are those of
// the plain call. *guess then names the buffer read (kNoCacheSlot when
// the node came from elsewhere). The guesser asks for the lines it needs
// of the guessed buffer (prefetch_slot); these do not.
const NODEIMAGE* peek_node_guessed(IDXFILE* handle, int32_t node, uint32_t* guess,
                                   int16_t* rc);
int16_t node_read_guessed(IDXFILE* handle, NODEBUF* buffer, int32_t node, uint32_t* guess);
// Asks for the lines of the buffer in a slot (a guess, which may name
// none) that a read of it touches first: its bookkeeping, its list links
// and its image's header, or its whole image.
void prefetch_slot(uint32_t slot, bool whole_image);
// The cache buffer of an image that peek_node gave and that is not the
// search buffer's.
const KRBCB* buffer_of(const NODEIMAGE* image);

// Put in front of every block KRALLOCBUF hands out, a cache buffer among
// them; the magic lets the free refuse a pointer that plainly did not come
// from there. Blocks start on a line of the processor's cache, so a
// buffer's bookkeeping is one line. The version is the library's own: it
// changes with a cache buffer's image.
inline constexpr size_t kLine = 64;
struct alignas(kLine) BlockHeader {
    uint32_t magic;
    int32_t size;
    uint32_t version;
    uint32_t slot;  // a cache buffer's place in the cache, else none
    // Left to the tree search: which of its entry tables it keeps for this
    // buffer's image (checked against the version before use).
    uint32_t kept;
    // A dirty cache buffer's place in the cache's set of dirty buffers.
    uint32_t dirty_at;
};
inline BlockHeader* block_header(void* block) {
    return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(block) -
                                          sizeof(BlockHeader));
}

// A buffer's image is the one seen before when its address, its version
// and this generation are all unchanged. Only for buffers of the cache.
inline uint32_t buffer_version(const KRBCB* b) {
    return block_header(const_cast<KRBCB*>(b))->version;
}
uint32_t cache_generation();
// The search's word beside a cache buffer (BlockHeader::kept).
inline uint32_t& kept_word(const KRBCB* b) {
    return block_header(const_cast<KRBCB*>(b))->kept;
}

// The library-wide search and work node buffers, which the cache treats
// apart: a read into the search buffer of the node it holds reads nothing,
// and a write from the work buffer of the node the search buffer holds
// makes the search buffer forget it.
extern NODEBUF g_srchbuf;
extern NODEBUF g_workbuf;

// The calls of the node cache; the exported names are shims over these.
void* alloc_block(IDXFILE* handle, int32_t size);  // KRALLOCBUF
int16_t free_block(IDXFILE* handle, void* block);  // KRDEALLOCBUF
int16_t init_cache(IDXFILE* handle);               // INITBCB
int16_t end_cache(IDXFILE* handle);                // ENDBCB
int16_t set_cache_size(int32_t count);             // KRBUFNUM, KRBUFNUML
int16_t scan_cache(IDXFILE* handle, int32_t node);    // SCANBUF
int16_t locate_node(IDXFILE* handle, int32_t node);   // LOCNODE
int16_t put_on_top(KRBCB* buffer);                    // PUTTOP
int16_t write_buffer(IDXFILE* handle, KRBCB* cachebuf);  // BCBWRITE
int16_t add_to_buffer(NODEBUF* node, KRBCB* cachebuf, int32_t number,
                      IDXFILE* handle);                       // BCBADD
int16_t node_read(IDXFILE* handle, NODEBUF* buffer, int32_t node);   // NODEREAD
// The cache buffer whose image the last node_read that read anything
// copied (null: it read the disk, or failed). The caller's buffer holds
// that buffer's image of the moment until either changes.
const KRBCB* last_read_source();
int16_t node_write(IDXFILE* handle, NODEBUF* buffer, int32_t node);  // NODEWRTE
int16_t flush_buffers(IDXFILE* handle);  // BFLUSH

// Puts back an image of node n that a failed write bracket changed: into
// the buffer holding the node, marked dirty; where none does, written to
// the file, or, when that fails, into the least recently used buffer,
// dirty. 0, or the status when the image could go nowhere.
int16_t restore_node(IDXFILE* handle, int32_t node, const NODEIMAGE* image);

// Copies a whole node image (len bytes, KR_NODELEN unless given) through
// the C library's memcpy: the copy GCC inlines for a constant kilobyte is
// a string move, about half as slow again as the library's vector loop.
// Not inlined, so that the length stays unknown to the compiler here.
[[gnu::noipa]] void copy_image(void* dst, const void* src, size_t len = KR_NODELEN);
int16_t close_buffers(IDXFILE* handle);  // CLSBCB
int16_t drop_buffers(IDXFILE* handle);   // CLRBCB

}  // namespace nol
