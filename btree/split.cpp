// Putting an entry into a node and splitting full nodes from the leaf up:
// where a node is cut, the new right node, the separator in the parent,
// the new root, and where new nodes come from (the free-node list, else
// the end of the tree).
#include <cstring>

#include "btree/cursor.h"
#include "btree/insert.h"
#include "btree/keys.h"
#include "btree/node.h"
#include "btree/search.h"
#include "storage/diskio.h"
#include "storage/header.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

// Whole node buffer as bytes: an overflowing node runs on into the spill.
uint8_t* buf_bytes(NODEBUF* node) { return reinterpret_cast<uint8_t*>(node); }
uint8_t* entries_of(NODEBUF* node) { return buf_bytes(node) + kNodeEntries; }
int used_bytes(const NODEBUF* node) { return kEntryArea - node->image.freebytes; }

// Node allocation changed: written at once in write-back modes 1..3.
int16_t header_changed(IDXFILE* handle) {
    if (header_written_at_once(handle)) {
        int16_t rc = header_update(handle);
        if (rc != 0) handle->hdrdirty = 1;  // tried again at the next header write
        return rc;
    }
    handle->hdrdirty = 1;
    return 0;
}

// After a failure the shared buffers may hold images that never reached
// the cache; nobody may take them for the nodes they name.
void forget_buffers(IDXFILE* handle) {
    clear_owner(&g_srchbuf);
    clear_owner(&g_workbuf);
    handle->pathkey = -1;
}

// Before the first split of a cascade: the path has room for a new root,
// and the free nodes the cascade may take are sound, so that a damaged
// list stops the add before any node is changed.
int16_t check_before_split(IDXFILE* handle) {
    if (handle->levels >= kMaxLevels) return KR_WRITEFAIL;
    return check_free_list(handle, handle->levels + 1);
}

// Where a separator for the right half of child goes in the interior node,
// or null when this node does not hold child's range. A match on the link
// entry does not count: that child is the right sibling's leftmost.
uint8_t* child_slot(IDXFILE* handle, NODEBUF* node, int32_t child) {
    uint8_t* start = entries_of(node);
    if (node->image.leftmost == child) return start;
    const int used = used_bytes(node);
    int off = 0;
    for (int i = 0; i < node->image.nentries && off < used; ++i) {
        uint8_t* e = start + off;
        if (entry_absent(e) || off + entry_size(e) > used) return nullptr;
        off += entry_size(e);
        bool link = i == node->image.nentries - 1 && node->image.rightnde != -1;
        if (!link && child_ptr(handle, e) == child) return start + off;
    }
    return nullptr;
}

// The root split: a new root above it, whose leftmost is the old root.
int16_t grow_root(IDXFILE* handle, NODEBUF* node, int32_t* parent, uint8_t** slot) {
    if (handle->levels >= kMaxLevels) return KR_WRITEFAIL;
    int32_t n = -1;  // set by new_node; GCC cannot see that at -O2
    if (int16_t rc = new_node(handle, &n); rc != 0) return rc;
    const int32_t old_root = handle->rootnde;
    const int16_t old_levels = handle->levels;
    make_empty(node);
    node->image.level = old_levels;
    node->image.leftmost = old_root;
    handle->levels = static_cast<int16_t>(old_levels + 1);
    handle->rootnde = n;
    if (node_write(handle, node, n) != 0) {
        // A header that names a root which was never stored loses the tree.
        handle->rootnde = old_root;
        handle->levels = old_levels;
        return KR_WRITEFAIL;
    }
    if (header_changed(handle) != 0) return KR_WRITEFAIL;
    *parent = n;
    *slot = entries_of(node);
    return 0;
}

// Reads the parent of child (held in node) into node. The path names the
// node where the descent entered the level above; the parent may lie
// further right on that level.
int16_t climb(IDXFILE* handle, NODEBUF* node, int32_t child, int32_t* parent, uint8_t** slot) {
    const int level = node->image.level;
    if (level < 0 || level >= handle->levels) return found_damage();
    if (level == handle->levels - 1) {
        if (child != handle->rootnde) return found_damage();
        return grow_root(handle, node, parent, slot);
    }
    if (level + 1 >= kMaxLevels) return found_damage();
    int32_t n = handle->path[level + 1];
    for (int32_t steps = 0; steps <= handle->nodecount; ++steps) {
        if (node_read(handle, node, n) != 0) return KR_WRITEFAIL;
        if (node->image.level != level + 1) return found_damage();
        if (uint8_t* s = child_slot(handle, node, child)) {
            *parent = n;
            *slot = s;
            return 0;
        }
        n = node->image.rightnde;
        if (n < 0) break;
    }
    // No node of the level refers to the child: writing a separator
    // anywhere would misroute its keys.
    return found_damage();
}

// The split loop. `reserved`: the caller has grown the file and checked
// the free list for this cascade. `track`: keep path on the node that
// holds the entry at pos, for the deletion code that climbs on.
int16_t run_splits(NODEBUF* node, uint8_t* pos, int32_t nodenum, IDXFILE* handle, bool upper,
                   bool reserved, bool track) {
    uint8_t sep[kEntryMax];
    bool first = true;
    bool split_any = false;
    int16_t rc = 0;
    while (node->image.freebytes < 0) {
        if (!(first && reserved)) {
            const int16_t io = handle->iostatus;
            if (int16_t x = extend_file(handle); x != 0) {
                if (!upper) {
                    rc = x;
                    break;
                }
                // The leaf level reserved the slots of the whole cascade.
                handle->iostatus = io;
            }
            if (first && (rc = check_before_split(handle)) != 0) break;
        }
        first = false;

        int32_t fresh;
        if ((rc = new_node(handle, &fresh)) != 0) break;
        uint8_t* split = make_neighbour(handle, node, &g_workbuf);
        if (split == nullptr) {
            rc = found_damage();
            break;
        }
        const int level = node->image.level;
        if (track && pos > split && level >= 0 && level < kMaxLevels) handle->path[level] = fresh;

        g_workbuf.image.rightnde = node->image.rightnde;
        node->image.rightnde = fresh;
        g_workbuf.image.leftnde = nodenum;
        if (!upper) split_adjust(handle, nodenum, fresh, node->image.nentries);
        if ((rc = node_write(handle, &g_workbuf, fresh)) != 0) break;
        if ((rc = node_write(handle, node, nodenum)) != 0) break;
        split_any = true;
        // Built before node is reused: split points into it.
        if (build_interior(handle, split, fresh, sep, handle->byteorder) == 0) {
            rc = found_damage();
            break;
        }

        if (const int32_t right = g_workbuf.image.rightnde; right >= 0) {
            if ((rc = node_read(handle, node, right)) != 0) break;
            node->image.leftnde = fresh;
            if ((rc = node_write(handle, node, right)) != 0) break;
        }

        const int32_t child = nodenum;
        uint8_t* slot = nullptr;
        if ((rc = climb(handle, node, child, &nodenum, &slot)) != 0) break;
        if (!add_entry(sep, node, slot)) {
            rc = found_damage();
            break;
        }
        pos = slot;
        upper = true;
    }
    if (rc == 0) rc = node_write(handle, node, nodenum);
    if (rc != 0) {
        forget_buffers(handle);
        return rc;
    }
    if (split_any) handle->hdrdirty = 1;
    return 0;
}

}  // namespace

bool add_entry(const uint8_t* entry, NODEBUF* node, uint8_t* pos) {
    if (entry == nullptr || node == nullptr || pos == nullptr || entry_absent(entry)) return false;
    const int s = entry_size(entry);
    const int used = used_bytes(node);
    uint8_t* start = entries_of(node);
    uint8_t* end = start + used;
    if (used < 0 || used > kEntryArea + kSpillLen || pos < start || pos > end) return false;
    if (kNodeEntries + used + s > kNodeLen + kSpillLen) return false;
    leaf_changed();
    std::memmove(pos + s, pos, static_cast<size_t>(end - pos));
    std::memmove(pos, entry, static_cast<size_t>(s));
    ++node->image.nentries;
    node->image.freebytes = static_cast<int16_t>(node->image.freebytes - s);
    return true;
}

uint8_t* find_split(NODEBUF* node, int* kept_out) {
    // The rightmost node of a level is kept as full as possible, so that
    // ascending keys fill nodes; any other node is halved.
    const int threshold = node->image.rightnde == -1 ? kEntryArea : kEntryArea / 2;
    const int used = used_bytes(node);
    if (used < 0 || used > kEntryArea + kSpillLen) return nullptr;
    uint8_t* start = entries_of(node);
    int off = 0;
    int kept = 0;
    uint8_t* last = nullptr;
    auto take = [&]() -> bool {
        uint8_t* e = start + off;
        if (entry_absent(e) || off + entry_size(e) > used) return false;
        last = e;
        off += entry_size(e);
        ++kept;
        return true;
    };
    while (kept < node->image.nentries && off < used) {
        uint8_t* e = start + off;
        if (entry_absent(e) || off + entry_size(e) > used) return nullptr;
        if (off + entry_size(e) >= threshold) break;
        take();
    }
    // Long interior entries can leave the halved node's right part a few
    // bytes over a node; one more entry stays left then.
    if (last != nullptr && used - off > kEntryArea && kept < node->image.nentries && !take())
        return nullptr;
    if (last == nullptr) return nullptr;
    *kept_out = kept;
    return last;
}

uint8_t* make_neighbour(IDXFILE* handle, NODEBUF* node, NODEBUF* newnode) {
    int kept = 0;
    uint8_t* split = find_split(node, &kept);
    if (split == nullptr) return nullptr;
    uint8_t* start = entries_of(node);
    const int keptbytes = static_cast<int>(split - start) + entry_size(split);
    const int moved = used_bytes(node) - keptbytes;
    leaf_changed();

    uint8_t* dest = entries_of(newnode);
    std::memset(dest, 0, kEntryArea + kSpillLen);
    std::memcpy(dest, start + keptbytes, static_cast<size_t>(moved));
    newnode->image.nentries = static_cast<int16_t>(node->image.nentries - kept);
    newnode->image.freebytes = static_cast<int16_t>(kEntryArea - moved);
    newnode->image.leftmost = node->image.level != 0 ? child_ptr(handle, split) : 0;
    newnode->image.level = node->image.level;

    node->image.nentries = static_cast<int16_t>(kept);
    node->image.freebytes = static_cast<int16_t>(kEntryArea - keptbytes);
    std::memset(start + keptbytes, 0, static_cast<size_t>(kEntryArea + kSpillLen - keptbytes));
    return split;
}

int16_t check_free_list(IDXFILE* handle, int depth) {
    int32_t seen[kMaxLevels + 1];
    int count = 0;
    int32_t n = handle->freenode;
    NODEBUF buf{};
    while (n != -1 && count < depth && count <= kMaxLevels) {
        if (n < 0 || n >= handle->nextnde) return found_damage(KR_FREELIST);
        for (int i = 0; i < count; ++i)
            if (seen[i] == n) return found_damage(KR_FREELIST);
        if (node_read(handle, &buf, n) != 0) return KR_WRITEFAIL;
        if (buf.image.level != -1) return found_damage(KR_FREELIST);
        seen[count++] = n;
        n = buf.image.rightnde;
    }
    // Where the list goes on must be a node number, and not back into the
    // part just walked.
    if (n < -1 || n >= handle->nextnde) return found_damage(KR_FREELIST);
    for (int i = 0; i < count; ++i)
        if (seen[i] == n) return found_damage(KR_FREELIST);
    return 0;
}

int16_t new_node(IDXFILE* handle, int32_t* node) {
    const int32_t head = handle->freenode;
    const int32_t unused = handle->nextnde;
    int32_t n;
    if (head == -1) {
        // Only reserved slots are handed out; a node past the end of the
        // file could not be stored in the cache.
        if (unused >= handle->nodecount) return KR_DISKFULL;
        n = unused;
        handle->nextnde = unused + 1;
    } else {
        if (head < 0 || head >= unused) return found_damage(KR_FREELIST);
        if (node_read(handle, &g_workbuf, head) != 0) return KR_WRITEFAIL;
        const int32_t next = g_workbuf.image.rightnde;
        // A node in use, a link out of range or to itself: handing it out
        // would put one node in two places of the tree.
        if (g_workbuf.image.level != -1 || next == head || next < -1 || next >= unused)
            return found_damage(KR_FREELIST);
        n = head;
        handle->freenode = next;
    }
    if (header_changed(handle) != 0) {
        handle->freenode = head;
        handle->nextnde = unused;
        return KR_WRITEFAIL;
    }
    *node = n;
    return 0;
}

int16_t make_free(IDXFILE* handle, NODEBUF* node, int32_t nodenum) {
    if (nodenum < 0 || nodenum >= handle->nextnde) return KR_BADARG;
    node->image.level = -1;
    node->image.leftmost = -1;
    node->image.leftnde = -1;
    node->image.rightnde = handle->freenode;
    handle->freenode = nodenum;
    return header_changed(handle);
}

void make_empty(NODEBUF* node) {
    leaf_changed();
    node->image.nentries = 0;
    node->image.freebytes = kEntryArea;
    node->image.leftnde = -1;
    node->image.rightnde = -1;
    std::memset(entries_of(node), 0, kEntryArea + kSpillLen);
}

uint8_t* separator_slot(IDXFILE* handle, NODEBUF* node, int32_t child) {
    uint8_t* start = entries_of(node);
    if (node->image.leftmost == child) return start;
    const int used = used_bytes(node);
    if (used < 0 || used > kEntryArea) return start;
    int off = 0;
    for (int i = 0; i < node->image.nentries && off < used; ++i) {
        uint8_t* e = start + off;
        if (entry_absent(e) || off + entry_size(e) > used) break;
        off += entry_size(e);
        if (child_ptr(handle, e) == child) return start + off;
    }
    return start + used;
}

int16_t reserve_slots(IDXFILE* handle, int64_t spare) {
    if (int16_t rc = add_spare_slots(handle, spare); rc != 0) {
        handle->iostatus = rc;
        return rc;
    }
    return extend_file(handle);  // and the commit of a grown file
}

int16_t insert_leaf(uint8_t* entry, NODEBUF* node, uint8_t* pos, int32_t nodenum,
                    IDXFILE* handle, int keyidx, bool* touched, int keylen) {
    *touched = false;
    if (entry_absent(entry)) return KR_BADARG;
    if (node->image.freebytes - entry_size(entry) < 0) {
        // The leaf will split: a full disk or a damaged free list is met
        // before anything changes.
        if (int16_t rc = extend_file(handle); rc != 0) return rc;
        if (int16_t rc = check_before_split(handle); rc != 0) return rc;
    }
    if (!add_entry(entry, node, pos)) return found_damage();
    *touched = true;
    const int keynum = handle->reqkeynum;
    set_cur_indx(handle, keynum, static_cast<int16_t>(keynum));
    set_cur_keyidx(handle, keynum, static_cast<int16_t>(keyidx));
    set_cur_key(handle, cursor_of(handle, keynum), pos, keylen);
    adjust_cursors(handle, 1);
    return run_splits(node, pos, nodenum, handle, false, true, false);
}

int16_t split_loop(NODEBUF* node, uint8_t* pos, int32_t nodenum, IDXFILE* handle, bool upper) {
    return run_splits(node, pos, nodenum, handle, upper, false, true);
}

}  // namespace nol

extern "C" {

int16_t INSRTKEY(uint8_t* entry, NODEBUF* node, uint8_t* pos, int32_t nodenum, IDXFILE* handle,
                 int16_t keyidx) {
    NOL_API_GUARD;
    if (entry == nullptr || node == nullptr || pos == nullptr || handle == nullptr)
        return KR_BADARG;
    bool touched = false;
    return nol::insert_leaf(entry, node, pos, nodenum, handle, keyidx, &touched);
}

int16_t INSRTIKEY(uint8_t* /*entry*/, NODEBUF* node, uint8_t* pos, int32_t nodenum,
                  IDXFILE* handle, int16_t upper) {
    NOL_API_GUARD;
    if (node == nullptr || pos == nullptr || handle == nullptr) return KR_BADARG;
    return nol::split_loop(node, pos, nodenum, handle, upper != 0);
}

void ADDATA(const uint8_t* entry, NODEBUF* node, uint8_t* pos) {
    NOL_API_GUARD;
    nol::add_entry(entry, node, pos);
}

uint8_t* FINDSPLT(IDXFILE* /*handle*/, NODEBUF* node, int16_t* kept) {
    NOL_API_GUARD;
    if (node == nullptr) return nullptr;
    int count = 0;
    uint8_t* split = nol::find_split(node, &count);
    if (kept != nullptr) *kept = static_cast<int16_t>(count);
    return split;
}

uint8_t* CREATNAB(IDXFILE* handle, NODEBUF* node, NODEBUF* newnode) {
    NOL_API_GUARD;
    if (handle == nullptr || node == nullptr || newnode == nullptr || node == newnode)
        return nullptr;
    return nol::make_neighbour(handle, node, newnode);
}

int32_t GTNWNDE(IDXFILE* handle) {
    NOL_API_GUARD;
    if (handle == nullptr) return -1;
    int32_t n = -1;
    return nol::new_node(handle, &n) == 0 ? n : -1;
}

int16_t SETHFREE(IDXFILE* handle, NODEBUF* node, int32_t nodenum) {
    NOL_API_GUARD;
    if (handle == nullptr || node == nullptr) return KR_BADARG;
    return nol::make_free(handle, node, nodenum);
}

void CREATRT(NODEBUF* node) {
    NOL_API_GUARD;
    if (node != nullptr) nol::make_empty(node);
}

int32_t READUP(IDXFILE* handle, NODEBUF* node) {
    NOL_API_GUARD;
    if (handle == nullptr || node == nullptr) return -1;
    const int level = node->image.level;
    if (level < 0 || level >= handle->levels) return -1;
    if (level == handle->levels - 1) {
        int32_t root = -1;
        uint8_t* slot = nullptr;
        return nol::grow_root(handle, node, &root, &slot) == 0 ? root : -1;
    }
    if (level + 1 >= nol::kMaxLevels) return -1;
    const int32_t parent = handle->path[level + 1];
    return NODEREAD(handle, node, parent) == 0 ? parent : -1;
}

uint8_t* SCANIKEY(IDXFILE* handle, NODEBUF* node, int32_t child) {
    NOL_API_GUARD;
    if (handle == nullptr || node == nullptr) return nullptr;
    return nol::separator_slot(handle, node, child);
}

}  // extern "C"
