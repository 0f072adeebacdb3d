// Building an index file anew from the leaves of another. The old tree is
// never walked: every node slot is read in physical order and the entries
// of each leaf are inserted into a fresh file, so damaged interior nodes,
// sibling links or free lists do not matter as long as the leaves read.
#include <algorithm>
#include <cstring>

#include "btree/cursor.h"
#include "btree/insert.h"
#include "btree/keys.h"
#include "btree/node.h"
#include "btree/search.h"
#include "index/file_values.h"
#include "index/maintenance.h"
#include "multiuser/bracket_hooks.h"
#include "platform/platform.h"
#include "storage/byteorder.h"
#include "storage/diskio.h"
#include "storage/filelayer.h"
#include "storage/handle.h"
#include "storage/header.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/nodecache.h"
#include "storage/openclose.h"

namespace nol {
namespace {

constexpr int kMaxLeafEntries = 144;  // a count at or above this is no leaf
constexpr int kLeafEntryHeader = kEntKey;  // entlen .. rcval, before the key

void note(CopyStats* stats, EntryNote n) {
    if (stats->notes.size() < CopyStats::kMaxNotes) stats->notes.push_back(std::move(n));
}

EntryNote note_of(EntryNote::Kind kind, int32_t slot, const uint8_t* e, int keylen,
                  const uint8_t* marker) {
    EntryNote n;
    n.kind = kind;
    n.slot = slot;
    n.keynum = entry_keynum(e);
    n.key.assign(entry_key(e), entry_key(e) + keylen);
    n.rcval = entry_rcval(e, marker);
    n.dbyte = entry_dbyte(e);
    return n;
}

// The entries of a leaf, in order, each checked to lie inside the image
// before it is read.
int16_t copy_entries(const NODEIMAGE* leaf, IDXFILE* h, CopyStats* stats, int32_t slot) {
    if (leaf->nentries < 0 || leaf->nentries >= kMaxLeafEntries) return KR_DAMAGED;
    const uint8_t* base = node_bytes(leaf);
    int off = kNodeEntries;
    for (int i = 0; i < leaf->nentries; ++i) {
        if (off + kLeafEntryHeader > kNodeLen) return KR_DAMAGED;
        const uint8_t* e = base + off;
        const int keynum = entry_keynum(e);
        const int size = entry_size(e);
        if (keynum < 1 || keynum > KR_LOCKKEY || e[kEntLen] == 0) return KR_DAMAGED;
        if (size < kLeafEntryHeader || off + size > kNodeLen) return KR_DAMAGED;
        const int keylen = key_len_within(h, keynum, entry_key(e), size - kLeafEntryHeader);
        if (keylen < 0) return KR_DAMAGED;  // the key runs past its entry
        int16_t rc = copy_entry(h, e, keylen, stats, slot);
        if (rc != 0) return rc;
        off += size;
    }
    return 0;
}

// Where a leaf was abandoned: its first entry that was not copied.
void note_damaged_leaf(const NODEIMAGE* leaf, IDXFILE* h, const CopyStats& before,
                       CopyStats* stats, int32_t slot, int16_t status) {
    ++stats->bad_leaves;
    const int64_t done = (stats->entries - before.entries) +
                         (stats->duplicates - before.duplicates) +
                         (stats->conflicts - before.conflicts);
    const uint8_t* base = node_bytes(leaf);
    int off = kNodeEntries;
    for (int64_t i = 0; i < done && off < kNodeLen; ++i) off += base[off] + 1;
    EntryNote n;
    n.kind = EntryNote::Kind::Damaged;
    n.slot = slot;
    n.status = status;
    if (off + kLeafEntryHeader <= kNodeLen) {
        const uint8_t* e = base + off;
        const int avail = std::min(entry_size(e), kNodeLen - off) - kLeafEntryHeader;
        const int keylen = avail > 0 ? key_len_within(h, entry_keynum(e), entry_key(e), avail) : -1;
        n = note_of(EntryNote::Kind::Damaged, slot, e, keylen > 0 ? keylen : 0, h->byteorder);
        n.status = status;
    }
    note(stats, std::move(n));
}

// The old file, opened for reading only at the system level, closed on
// every way out.
class OldFile {
public:
    explicit OldFile(const char* name) {
        h_.fd = -1;
        if (name != nullptr) MEXLOPEN(&h_, name, 1);
    }
    ~OldFile() {
        if (h_.fd >= 0) close_handle(&h_);
    }
    OldFile(const OldFile&) = delete;
    OldFile& operator=(const OldFile&) = delete;
    bool open() const { return h_.fd >= 0; }
    IDXFILE* h() { return &h_; }
    int64_t size() { return os::seek(h_.fd, 0, os::Whence::End); }
    // Node slots behind block 0.
    int64_t slots() {
        const int64_t bytes = size();
        return bytes > KR_BLOCKLEN ? (bytes - KR_BLOCKLEN) / KR_NODELEN : 0;
    }

private:
    IDXFILE h_{};
};

}  // namespace

// An identical entry is what a split cut off halfway leaves in two
// leaves, and is skipped; of two that differ in their data the one copied
// first stays, as nothing tells which is newer, and the other is noted.
int16_t copy_entry(IDXFILE* h, const uint8_t* e, int keylen, CopyStats* stats, int32_t slot) {
    const int keynum = entry_keynum(e);
    uint8_t entry[kEntryMax];
    std::memcpy(entry, e, static_cast<size_t>(entry_size(e)));
    const uint8_t* key = entry_key(entry);
    const int32_t rcval = entry_rcval(entry, h->byteorder);
    h->reqkeynum = static_cast<int16_t>(keynum);
    uint8_t* pos = tree_search(h, keynum, key, rcval, entry_dbyte(entry));
    if (pos == nullptr) return KR_DAMAGED;
    if (h->lastcmp == 0 && !entry_absent(pos)) {
        if (entry_size(pos) == entry_size(entry) &&
            std::memcmp(pos, entry, static_cast<size_t>(entry_size(entry))) == 0) {
            ++stats->duplicates;
            return 0;
        }
        ++stats->conflicts;
        EntryNote n = note_of(EntryNote::Kind::Conflict, slot, entry, keylen, h->byteorder);
        const int kept_keylen = key_len(h, keynum, entry_key(pos));
        n.kept_data.assign(entry_key(pos) + kept_keylen, pos + entry_size(pos));
        n.dropped_data.assign(entry_key(entry) + keylen, entry + entry_size(entry));
        note(stats, std::move(n));
        return 0;
    }
    bool touched = false;
    int16_t rc = insert_leaf(entry, &g_srchbuf, pos, cur_ndenum(h, keynum), h,
                             cur_keyidx(h, keynum), &touched);
    set_cur_delflag(h, keynum, 0);
    if (rc == 0) ++stats->entries;
    return rc;
}

KeyList key_list_of(const uint8_t* keytypes) {
    KeyList l{};
    for (int k = 1; k <= KR_MAXKEYNUM; ++k)
        l.entries[k - 1] = {static_cast<uint8_t>(k), keytypes[k], nullptr};
    l.entries[KR_MAXKEYNUM] = {0, 0, nullptr};
    return l;
}

int16_t byte_order_of(const uint8_t* marker) {
    if (marker[0] == 1) return 1;
    return std::memcmp(marker, kHighFirstMarker, 4) == 0 ? int16_t{2} : int16_t{3};
}

int16_t copy_leaf(const NODEIMAGE* leaf, IDXFILE* handle, CopyStats* stats, int32_t slot) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (read_only(handle)) return KR_READONLY;
    if (start_write_bracket(handle) != 0) return KR_BUSY;
    const CopyStats before{stats->entries, stats->duplicates, stats->conflicts, 0, {}};
    int16_t rc = copy_entries(leaf, handle, stats, slot);
    if (rc != 0) note_damaged_leaf(leaf, handle, before, stats, slot, rc);
    int16_t ended = end_write_bracket(handle);
    return ended != 0 ? ended : rc;
}

int16_t bulk_build(const char* old_name, const char* new_name, const BuildOptions& options,
                   BuildStats* stats) {
    NOL_API_GUARD;  // the tool calls this directly, for its statistics
    OldFile old(old_name);
    if (!old.open()) return KR_OLDFILE;
    IDXHEADER header;
    // Without its header nothing is known of the old file; nothing is made.
    if (read_at(old.h(), 0, &header, KR_HDRLEN) != 0) return KR_OLDFILE;
    // The file is held alone from here on: this is the state the copy sees.
    std::memcpy(stats->old_stamp.updcount, &header.updcount, sizeof stats->old_stamp.updcount);
    stats->old_stamp.size = old.size();

    // The new file keeps the old byte order, so that its record values and
    // node headers read as they did.
    const int16_t order = byte_order_of(header.byteorder);
    const KeyList built = key_list_of(header.keytype);
    const KEYDESC* list = options.list != nullptr ? options.list : built.entries;
    IDXFILE nh{};
    if (create_unjournaled(&nh, new_name, 'E', order, list) != 0) return KR_NEWFILE;
    if (order != 3) HDRTONATIVE(&header, nh.byteorder);

    nh.nextrec = header.nextrec;
    nh.datacount = header.datacount;
    nh.usercount = header.usercount;
    nh.customlen = static_cast<int16_t>(header.customlen);
    if (nh.customlen >= 1 && nh.customlen <= kCustomMax)
        std::memcpy(nh.custom, header.custom, static_cast<size_t>(nh.customlen));
    else
        nh.customlen = 0;
    nh.hdrdirty = 1;
    // Nodes stay in the cache until they must leave it: the file is new,
    // and only its close makes it whole.
    set_write_back(&nh, kWriteDeferred);

    int16_t result = 0;
    const int64_t slots = old.slots();
    NODEIMAGE img;
    for (int64_t n = 0; n <= INT32_MAX; ++n) {
        if (disk_read(old.h(), &img, static_cast<int32_t>(n)) != 0) break;
        if (options.before_slot) {
            if (int16_t rc = options.before_slot(); rc != 0) {
                result = rc;
                break;
            }
        }
        ++stats->slots;
        if (options.progress) options.progress(n + 1, slots);
        node_to_native(&img, nh.byteorder);
        if (img.level != 0) continue;
        ++stats->leaves;
        if (int16_t rc = copy_leaf(&img, &nh, stats, static_cast<int32_t>(n)); rc != 0) {
            if (stats->first_failure == 0) stats->first_failure = rc;
            result = rc;
        }
    }
    stats->nodes_after = nh.nodecount;
    int16_t closed = close_or_drop(&nh);
    if (stats->first_failure == 0) stats->first_failure = closed;
    return result != 0 ? result : closed;
}

}  // namespace nol

extern "C" {

int16_t ADDALL(const NODEIMAGE* leaf, IDXFILE* handle) {
    NOL_API_GUARD;
    if (leaf == nullptr || handle == nullptr) return KR_BADARG;
    nol::CopyStats stats;
    return nol::copy_leaf(leaf, handle, &stats);
}

int16_t CBUILD(const char* oldname, const char* newname, const KEYDESC* list) {
    NOL_API_GUARD;
    nol::BuildOptions options;
    options.list = list;
    nol::BuildStats stats;
    return nol::bulk_build(oldname, newname, options, &stats);
}

}  // extern "C"
