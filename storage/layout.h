// The numbers of the file layout and the handle that every layer shares,
// and the small tests built on them: pieces, key room, the deepest tree,
// entry sizes, key-number ranges, write-back and access modes, and which
// node buffer holds a handle's node. Nothing here reads or writes a file.
#pragma once

#include <noldb3.h>

#include <cstddef>
#include <cstdint>

namespace nol {

// ---- tree and path ----------------------------------------------------------

// The search path holds one node per level; no tree grows deeper.
inline constexpr int kMaxLevels = 20;
static_assert(sizeof(IDXFILE::path) / sizeof(IDXFILE::path[0]) == kMaxLevels);

// ---- entries ----------------------------------------------------------------

// Entry fields: entlen, keynum, dbyte, rcval (file order, always), the key,
// then the child number (interior, file order) or the data bytes (leaf).
inline constexpr size_t kEntLen = 0;
inline constexpr size_t kEntKeynum = 1;
inline constexpr size_t kEntDbyte = 2;
inline constexpr size_t kEntRcval = 3;
inline constexpr size_t kEntKey = 7;
inline constexpr int kEntryMax = 256;  // entlen is one byte
inline constexpr int kMaxEntlen = 255;

// Bytes after entlen that every entry holds (keynum, dbyte, rcval): entlen
// is the key, the data and these. An interior entry holds its child too.
inline constexpr int kEntryHeader = static_cast<int>(kEntKey - kEntKeynum);
inline constexpr int kChildLen = 4;
inline constexpr int kInteriorHeader = kEntryHeader + kChildLen;

static_assert(kEntKeynum == kEntLen + 1 && kEntDbyte == kEntKeynum + 1);
static_assert(kEntRcval == kEntDbyte + 1 && kEntKey == kEntRcval + 4);
static_assert(kEntryHeader == 6);

// ---- pieces -----------------------------------------------------------------

// dbyte: the piece number in the low seven bits, the last piece of an item
// marked by the high bit.
inline constexpr int kPieceMask = 0x7F;
inline constexpr int kLastPiece = 0x80;
inline constexpr int kMaxPieces = 128;  // piece numbers 0..127
inline constexpr int kPieceRoom = 244;  // data of a piece: 244 - keylen bytes
inline constexpr int kMaxAddKey = 242;  // longest key an add accepts

inline int piece_of(int dbyte) { return dbyte & kPieceMask; }
inline bool last_piece(int dbyte) { return (dbyte & kLastPiece) != 0; }

// Pieces of `datalen` bytes under a key of `keylen` bytes; 1 for no data.
inline int piece_count(int keylen, int datalen) {
    const int room = kPieceRoom - keylen;
    return datalen == 0 ? 1 : (datalen + room - 1) / room;
}

// ---- saved keys -------------------------------------------------------------

// A cursor's saved key, and room for one with the byte its next greater
// value may add.
inline constexpr int kCurKeyLen = static_cast<int>(sizeof(KRCURSOR::curkey));  // 244
inline constexpr int kKeyRoom = kCurKeyLen + 16;

// ---- key numbers ------------------------------------------------------------

// Key numbers a table of the handle has a slot for (keytype, lockflag ...).
inline constexpr int kKeyTables = 32;
static_assert(sizeof(IDXFILE::lockflag) == kKeyTables);

// The index calls and adds take 1..30: the application's and the
// library's own key numbers.
inline constexpr int kFirstCallKey = 1;
inline constexpr int kLastCallKey = KR_LOCKKEY;  // 30
inline bool call_keynum_ok(int keynum) {
    return keynum >= kFirstCallKey && keynum <= kLastCallKey;
}

// Cursor records exist for 1..31.
inline constexpr int kFirstCursorKey = 1;
inline constexpr int kLastCursorKey = kKeyTables - 1;  // 31
inline bool cursor_key_managed(int keynum) {
    return keynum >= kFirstCursorKey && keynum <= kLastCursorKey;
}

// Key types above this are refused.
inline constexpr int kMaxKeyType = 20;

// ---- write-back modes (filemode) --------------------------------------------

inline constexpr int16_t kWriteDeferred = 0;  // nodes and header written back later
inline constexpr int16_t kWriteHeader = 1;    // header at once on allocation changes
inline constexpr int16_t kWriteLeaves = 2;    // as 1, and leaves written at once
inline constexpr int16_t kWriteNodes = 3;     // as 1, and every node written at once
inline constexpr int16_t kWriteMarked = 4;    // as 0, brackets framed by the write mark

// Modes 1..3 write the header (and commit a grown exclusive file) as soon
// as node allocation changes.
inline bool header_written_at_once(const IDXFILE* h) {
    return h->filemode >= kWriteHeader && h->filemode <= kWriteNodes;
}
// Mode 4: each outermost write bracket sets the write-in-progress word.
inline bool write_marked(const IDXFILE* h) { return h->filemode >= kWriteMarked; }

// ---- access modes -----------------------------------------------------------

inline constexpr char kReadOnly = 1;
inline constexpr char kReadWrite = 2;
inline bool valid_access(int access) { return access == kReadOnly || access == kReadWrite; }
inline bool read_only(const IDXFILE* h) { return h->access == kReadOnly; }

// ---- node buffers -----------------------------------------------------------

// A node buffer's owner fields name this handle (and its current file).
inline bool names_handle(const NODEBUF* buf, const IDXFILE* h) {
    return buf->ownerhandle == h && buf->ownerfd == h->fd;
}
// ... and hold its node n.
inline bool holds_node(const NODEBUF* buf, const IDXFILE* h, int32_t node) {
    return names_handle(buf, h) && buf->ownernde == node;
}
inline bool names_handle(const KRBCB* buf, const IDXFILE* h) {
    return buf->bcbowner == h && buf->bcbfd == h->fd;
}
// A buffer that names no node of any handle.
inline void clear_owner(NODEBUF* buf) {
    buf->ownerhandle = nullptr;
    buf->ownerfd = -1;
    buf->ownernde = -1;
}
inline void set_owner(NODEBUF* buf, IDXFILE* h, int32_t node) {
    buf->ownerhandle = h;
    buf->ownerfd = h->fd;
    buf->ownernde = node;
}

}  // namespace nol
