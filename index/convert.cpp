// Converting an index file of the earlier layout: a 28-byte header at the
// start of a 1024-byte block 0, 1024-byte nodes behind it, numbers low
// byte first, and leaf entries whose keys are NUL-terminated strings. Like
// the bulk build, every slot is read in physical order and the entries of
// every leaf go into a fresh file; then the record counter follows.
#include <bit>
#include <cstddef>
#include <cstring>

#include "btree/keys.h"
#include "btree/node.h"
#include "index/file_values.h"
#include "index/maintenance.h"
#include "multiuser/bracket_hooks.h"
#include "platform/platform.h"
#include "storage/byteorder.h"
#include "storage/filelayer.h"
#include "storage/handle.h"
#include "storage/header.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/openclose.h"

namespace nol {
namespace {

// Earlier layout: node header and entry.
constexpr int kOldLevel = 0;
constexpr int kOldCount = 2;
constexpr int kOldEntries = KR_CONVENTRIES;
constexpr int kOldEntLen = 0;
constexpr int kOldKeynum = 1;
constexpr int kOldKey = 2;
// After the key's NUL: record value (4) and data byte (1).
constexpr int kOldTail = 5;
static_assert(sizeof(CONVHEADER) == KR_CONVHDRLEN);
static_assert(offsetof(CONVHEADER, cv_nextrec) == 16);
static_assert(offsetof(CONVHEADER, cv_l24) == 24);

uint16_t load_low_first16(const uint8_t* p) { return load_le16(p); }
int32_t load_low_first32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return CVINTOL(v);
}

// One slot into the library-wide buffer of the conversion.
uint8_t g_convbuf[KR_NODELEN];

// Reads the header's fields one after another, as the earlier layout
// wrote them: a byte, then groups of a number and a byte.
int16_t read_old_header(IDXFILE* old, CONVHEADER* out) {
    if (file_seek(old, 0, 0, 0) != 0) return KR_SEEKFAIL;
    uint8_t raw[KR_CONVHDRLEN];
    static constexpr int kPieces[] = {1, 3, 3, 3, 3, 3, 5, 3, 4};
    int off = 0;
    for (int n : kPieces) {
        if (int16_t rc = file_read(old, raw + off, static_cast<uint32_t>(n)); rc != 0) return rc;
        off += n;
    }
    std::memcpy(out, raw, sizeof raw);
    for (int16_t* w : {&out->cv_w1, &out->cv_w4, &out->cv_w7, &out->cv_w10, &out->cv_w13,
                       &out->cv_w21}) {
        int16_t v;
        std::memcpy(&v, w, 2);
        v = CVINTOS(v);
        std::memcpy(w, &v, 2);
    }
    for (int32_t* l : {&out->cv_nextrec, &out->cv_l24}) {
        int32_t v;
        std::memcpy(&v, l, 4);
        v = CVINTOL(v);
        std::memcpy(l, &v, 4);
    }
    return 0;
}

// The entries of one old leaf, each checked to lie inside the image and to
// hold its key's NUL before it is rebuilt in the current layout.
int16_t convert_entries(const uint8_t* node, IDXFILE* h, CopyStats* stats, int32_t slot) {
    const int count = static_cast<int16_t>(load_low_first16(node + kOldCount));
    if (count > KR_CONVMAXENTRIES) return KR_DAMAGED;
    int off = kOldEntries;
    for (int i = 0; i < count; ++i) {
        if (off + kOldKey > KR_NODELEN) return KR_DAMAGED;
        const uint8_t* e = node + off;
        const int size = e[kOldEntLen] + 1;
        const int keynum = e[kOldKeynum];
        if (keynum < 1 || keynum > KR_LOCKKEY || off + size > KR_NODELEN) return KR_DAMAGED;
        const int avail = size - kOldKey;
        const void* nul = avail > 0 ? std::memchr(e + kOldKey, 0, static_cast<size_t>(avail)) : nullptr;
        if (nul == nullptr) return KR_DAMAGED;
        const int keylen = static_cast<int>(static_cast<const uint8_t*>(nul) - (e + kOldKey)) + 1;
        if (keylen + kOldTail > avail) return KR_DAMAGED;
        const int datalen = CONVGOODATA(e);
        if (datalen < 0 || datalen > 255) return KR_DAMAGED;
        h->reqkeynum = static_cast<int16_t>(keynum);
        // Measured under the new file's key type, which is the string type
        // for every key number an old file can use but 30.
        const int newlen = key_len_within(h, keynum, e + kOldKey, avail - kOldTail);
        if (newlen < 0 || newlen + datalen + 6 > 255) return KR_DAMAGED;
        uint8_t entry[kEntryMax];
        build_leaf(h, entry, keynum, e + kOldKey, CONVGTKREC(e + kOldKeynum),
                   CONVGTDBYTE(e + kOldKeynum), e + kOldKey + keylen + kOldTail, datalen,
                   h->byteorder);
        if (int16_t rc = copy_entry(h, entry, newlen, stats, slot); rc != 0) return rc;
        off += size;
    }
    return 0;
}

int16_t convert_leaf(const uint8_t* node, IDXFILE* h, CopyStats* stats, int32_t slot) {
    int16_t rc = convert_entries(node, h, stats, slot);
    if (rc != 0) {
        ++stats->bad_leaves;
        if (stats->notes.size() < CopyStats::kMaxNotes) {
            EntryNote n;
            n.kind = EntryNote::Kind::Damaged;
            n.slot = slot;
            n.status = rc;
            stats->notes.push_back(std::move(n));
        }
    }
    return rc;
}

int16_t run_conversion(IDXFILE* old, IDXFILE* h, CopyStats* stats,
                       const std::function<void(int64_t, int64_t)>& progress) {
    if (start_write_bracket(h) != 0) return KR_BUSY;
    int16_t result = 0;
    const int64_t size = os::seek(old->fd, 0, os::Whence::End);
    const int64_t slots = size > KR_BLOCKLEN ? (size - KR_BLOCKLEN) / KR_NODELEN : 0;
    for (int64_t n = 0; n <= INT32_MAX; ++n) {
        if (CONVDISKREAD(old, g_convbuf, static_cast<int32_t>(n)) != 0) break;
        if (progress) progress(n + 1, slots);
        if (static_cast<int16_t>(load_low_first16(g_convbuf + kOldLevel)) != 0) continue;
        if (int16_t rc = convert_leaf(g_convbuf, h, stats, static_cast<int32_t>(n)); rc != 0)
            result = rc;
    }
    CONVHEADER header;
    int16_t rc = CONVHDRREAD(old, &header);
    if (rc == 0) rc = set_record_number(h, header.cv_nextrec);
    if (rc != 0) result = rc;
    if (int16_t ended = end_write_bracket(h); ended != 0) result = ended;
    return result;
}

}  // namespace

int16_t convert_file(const char* old_name, const char* new_name, CopyStats* stats,
                     const std::function<void(int64_t, int64_t)>& progress) {
    NOL_API_GUARD;  // the tool calls this directly, for its statistics
    IDXFILE old{};
    old.fd = -1;
    // Read only: the old file is never written, and may be write-protected.
    if (old_name == nullptr || MEXLOPEN(&old, old_name, 1) < 0) return KR_OLDFILE;
    CONVHEADER header;
    if (CONVHDRREAD(&old, &header) != 0) {
        close_handle(&old);
        return KR_OLDFILE;
    }
    IDXFILE nh{};
    if (CCREATE(&nh, new_name) != 0) {
        close_handle(&old);
        return KR_NEWFILE;
    }
    // Only the close makes the new file whole; until then nodes may stay
    // in the cache.
    set_write_back(&nh, kWriteDeferred);
    int16_t result = run_conversion(&old, &nh, stats, progress);
    int16_t closed = close_or_drop(&nh);
    if (result == 0) result = closed;
    close_handle(&old);
    return result;
}

}  // namespace nol

extern "C" {

int16_t CCONVERT(const char* oldname, const char* newname) {
    NOL_API_GUARD;
    nol::CopyStats stats;
    return nol::convert_file(oldname, newname, &stats);
}

int16_t DOCONV(IDXFILE* oldfile, IDXFILE* newfile) {
    NOL_API_GUARD;
    if (oldfile == nullptr) return KR_BADARG;
    if (nol::check_open(newfile) != 0) return KR_NOTOPEN;
    nol::CopyStats stats;
    return nol::run_conversion(oldfile, newfile, &stats, {});
}

int16_t CONVHDRREAD(IDXFILE* oldfile, CONVHEADER* header) {
    NOL_API_GUARD;
    if (oldfile == nullptr || header == nullptr) return KR_BADARG;
    return nol::read_old_header(oldfile, header);
}

int16_t CONVDISKREAD(IDXFILE* oldfile, void* buffer, int32_t slot) {
    NOL_API_GUARD;
    if (oldfile == nullptr || buffer == nullptr) return KR_BADARG;
    if (slot < 0) return KR_SEEKFAIL;
    return nol::read_at(oldfile, nol::node_offset(slot), buffer, KR_NODELEN);
}

int16_t CONVALL(const void* node, IDXFILE* newfile) {
    NOL_API_GUARD;
    if (node == nullptr) return KR_BADARG;
    if (nol::check_open(newfile) != 0) return KR_NOTOPEN;
    nol::CopyStats stats;
    return nol::convert_leaf(static_cast<const uint8_t*>(node), newfile, &stats, -1);
}

int32_t CONVGTKREC(const uint8_t* p) {
    NOL_API_GUARD;
    // The key-number byte and the key string count together: neither is 0.
    return nol::load_low_first32(p + strnlen(reinterpret_cast<const char*>(p), 255) + 1);
}

int16_t CONVGTDBYTE(const uint8_t* p) {
    NOL_API_GUARD;
    return p[strnlen(reinterpret_cast<const char*>(p), 255) + 1 + 4];
}

int16_t CONVGOODATA(const uint8_t* entry) {
    NOL_API_GUARD;
    const int k = static_cast<int>(strnlen(reinterpret_cast<const char*>(entry) + 1, 255));
    return static_cast<int16_t>(entry[0] - k - 6);
}

int16_t CVINTOS(int16_t value) {
    NOL_API_GUARD;
    return CONVISINTEL() ? value : nol::swap16(value);
}

int32_t CVINTOL(int32_t value) {
    NOL_API_GUARD;
    return CONVISINTEL() ? value : nol::swap32(value);
}

int16_t CONVISINTEL(void) {
    NOL_API_GUARD;
    return std::endian::native == std::endian::little ? 1 : 0;
}

}  // extern "C"
