// Taking emptied nodes out of the tree (dbmode 1): an emptied leaf leaves
// its sibling chain, its parent loses the pointer to it, a parent left
// without a child of its own goes the same way, the root collapses when it
// keeps a single child, and separators follow a link entry whose key
// changed. Freed nodes head the free-node list.
//
// Every interior node that has a right sibling ends in a link entry whose
// child is the right sibling's leftmost, and the parent's entry for that
// sibling carries the link entry's key; the repair keeps both true.
#include <cstring>

#include "btree/cursor.h"
#include "btree/delete.h"
#include "btree/insert.h"
#include "btree/keys.h"
#include "btree/node.h"
#include "btree/search.h"
#include "storage/header.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {

constexpr int kPathLevels = 20;  // entries of the search path

bool usable_node(const IDXFILE* h, int32_t n) { return n >= 0 && n < h->nextnde; }

// Reads node n and checks that it is a node of `level` whose counts can be
// believed; -30 otherwise.
int16_t read_level_node(IDXFILE* h, NODEBUF* buf, int32_t n, int level) {
    if (!usable_node(h, n)) return found_damage();
    int16_t rc = node_read(h, buf, n);
    if (rc != 0) return rc;
    const NODEIMAGE& img = buf->image;
    if (img.level != level || img.nentries < 0 || img.nentries > kMaxEntries ||
        img.freebytes < 0 || img.freebytes > kEntryArea)
        return found_damage();
    return 0;
}

// Whether an interior entry holds its key and child inside itself and
// inside the node; a damaged one is never followed.
bool interior_entry_fits(const IDXFILE* h, const uint8_t* node_start, const uint8_t* e) {
    const auto off = static_cast<int>(e - node_start);
    if (e[kEntLen] == 0 || off + entry_size(e) > kNodeLen) return false;
    const int keylen = key_len(h, entry_keynum(e), entry_key(e));
    return static_cast<int>(kEntKey) + keylen + 4 <= entry_size(e);
}

// The n-th entry (0-based) of an interior node, or null when the chain
// up to it is damaged.
uint8_t* interior_entry(const IDXFILE* h, NODEBUF* node, int index) {
    if (index < 0 || index >= node->image.nentries) return nullptr;
    uint8_t* base = node_bytes(&node->image);
    uint8_t* e = base + kNodeEntries;
    for (int i = 0;; ++i) {
        if (!interior_entry_fits(h, base, e)) return nullptr;
        if (i == index) return e;
        e += entry_size(e);
    }
}

// The tree's height changed: the header is written at once in write-back
// modes 1..3, as with every change of the root.
int16_t header_changed(IDXFILE* h) {
    h->hdrdirty = 1;
    if (!header_written_at_once(h)) return 0;
    return header_update(h);
}

void store_child(const IDXFILE* h, uint8_t* entry, int32_t child) {
    store32(data_ptr(h, entry), child, h->byteorder);
}

// A freed leaf held no entries, so a position on it lies between the last
// entry of the leaf to its left and the first of the leaf to its right.
// `after_deleted` positions name the entry before a removed one.
void move_off_freed_leaf(const IDXFILE* h, int32_t* node, int16_t* index, bool after_deleted,
                         int left_count) {
    if (h->delright != -1) {
        *node = h->delright;
        *index = -1;
    } else if (h->delleft != -1) {
        *node = h->delleft;
        *index = static_cast<int16_t>(after_deleted ? left_count - 1 : left_count);
    } else {
        *node = -1;
        *index = 0;
    }
}

// A freed interior node leaves its level's chain; a left neighbour that
// becomes the last of the level drops its link entry.
int16_t unlink_interior(IDXFILE* h) {
    const int level = h->dellevel;
    if (h->delright != -1) {
        int16_t rc = read_level_node(h, &g_workbuf, h->delright, level);
        if (rc != 0) return rc;
        g_workbuf.image.leftnde = h->delleft;
        rc = node_write(h, &g_workbuf, h->delright);
        if (rc != 0) return rc;
    }
    if (h->delleft != -1) {
        int16_t rc = read_level_node(h, &g_workbuf, h->delleft, level);
        if (rc != 0) return rc;
        g_workbuf.image.rightnde = h->delright;
        int16_t missing = 0;
        if (h->delright == -1) {
            uint8_t* link = find_child_entry(h, &g_workbuf, h->delleftmost, 1);
            if (link == nullptr || !remove_entry(link, &g_workbuf)) missing = found_damage();
        }
        // The chain is right either way; a missing link entry is reported.
        rc = node_write(h, &g_workbuf, h->delleft);
        if (rc != 0) return rc;
        if (missing != 0) return missing;
    }
    return 0;
}

}  // namespace

uint8_t* find_child_entry(IDXFILE* h, NODEBUF* node, int32_t child, int mode, int* index) {
    if (mode == 0) h->delprop = 0;
    if (node == nullptr || child < 0) return nullptr;
    const NODEIMAGE& img = node->image;
    if (img.nentries < 0 || img.nentries > kMaxEntries) return nullptr;
    const bool has_right = img.rightnde != -1;
    uint8_t* base = node_bytes(&node->image);
    uint8_t* e = base + kNodeEntries;
    for (int i = 0; i < img.nentries; ++i) {
        if (!interior_entry_fits(h, base, e)) return nullptr;
        if (child_ptr(h, e) == child) {
            if (mode == 0 && has_right) {
                // The link entry's child is the right sibling's leftmost.
                if (i == img.nentries - 1) return nullptr;
                // Removing the entry after this one makes it the link entry.
                if (i == img.nentries - 2) h->delprop = 1;
            }
            if (index != nullptr) *index = i;
            return e;
        }
        e += entry_size(e);
    }
    return nullptr;
}

int16_t repair_tree(IDXFILE* h, int32_t leaf, LeafPosition* home) {
    NODEBUF* b = &g_srchbuf;
    NODEIMAGE& img = b->image;
    if (h->levels < 1 || h->levels > kPathLevels || img.level != 0) return found_damage();
    h->delchild = leaf;
    h->dellevel = 0;
    h->delcount = img.nentries;
    h->delright = img.rightnde;
    h->delleft = img.leftnde;
    h->delprop = 0;
    int16_t rc = 0;
    if (img.nentries == 0 && leaf != h->rootnde) rc = make_free(h, b, leaf);
    int16_t written = node_write(h, b, leaf);
    if (rc == 0) rc = written;
    if (rc == 0) rc = patch_leaf(h, home);
    if (rc == 0) rc = remove_upward(h);
    if (rc == 0) rc = propagate_upward(h);
    return rc;
}

int16_t patch_leaf(IDXFILE* h, LeafPosition* home) {
    if (h->delcount != 0 || h->delchild == h->rootnde) return 0;
    int left_count = 0;
    if (h->delright != -1) {
        int16_t rc = read_level_node(h, &g_workbuf, h->delright, 0);
        if (rc != 0) return rc;
        g_workbuf.image.leftnde = h->delleft;
        rc = node_write(h, &g_workbuf, h->delright);
        if (rc != 0) return rc;
    }
    if (h->delleft != -1) {
        int16_t rc = read_level_node(h, &g_workbuf, h->delleft, 0);
        if (rc != 0) return rc;
        g_workbuf.image.rightnde = h->delright;
        left_count = g_workbuf.image.nentries;
        rc = node_write(h, &g_workbuf, h->delleft);
        if (rc != 0) return rc;
    }
    // Positions on the freed leaf would otherwise lead into the free list.
    for (int k = kFirstCursorKey; k <= kLastCursorKey; ++k) {
        KRCURSOR* c = h->cursor[k];
        if (c == nullptr || c->ndenum != h->delchild) continue;
        move_off_freed_leaf(h, &c->ndenum, &c->keyidx, c->delflag == 1, left_count);
    }
    if (home != nullptr && home->node == h->delchild)
        move_off_freed_leaf(h, &home->node, &home->index, true, left_count);
    return 0;
}

int16_t patch_interior(IDXFILE* h) {
    NODEBUF* b = &g_srchbuf;
    NODEIMAGE& img = b->image;
    for (int32_t steps = 0; steps <= h->nextnde; ++steps) {
        int16_t rc = read_level_node(h, b, h->delnode, h->dellevel);
        if (rc != 0) return rc;
        if (img.leftmost == h->delchild) {
            if (img.nentries == 0) {
                h->delcount = 0;
                return 0;
            }
            uint8_t* first = interior_entry(h, b, 0);
            const int32_t p = first ? child_ptr(h, first) : -1;
            if (p < 0 || img.leftnde == h->delnode) return found_damage();
            if (img.leftnde != -1) {
                // The left neighbour's link entry names our old leftmost.
                rc = read_level_node(h, &g_workbuf, img.leftnde, h->dellevel);
                if (rc != 0) return rc;
                uint8_t* link = find_child_entry(h, &g_workbuf, h->delchild, 1);
                if (link == nullptr) return found_damage();
                store_child(h, link, p);
                rc = node_write(h, &g_workbuf, img.leftnde);
                if (rc != 0) return rc;
            }
            img.leftmost = p;
            if (!remove_entry(first, b)) return found_damage();
            h->delprop = 0;
            if (img.rightnde != -1 && img.nentries == 0) {
                // Its only child is the right sibling's leftmost: nothing of
                // its own is left, and the path goes on in the sibling.
                h->path[img.level] = img.rightnde;
                h->delcount = 0;
            } else {
                h->delcount = static_cast<int16_t>(img.nentries + 1);
            }
            return 0;
        }
        int index = -1;
        if (uint8_t* e = find_child_entry(h, b, h->delchild, 0, &index)) {
            if (index + 1 < img.nentries) {
                // The emptied child's range joins the next child's, under
                // this entry's key.
                uint8_t* f = interior_entry(h, b, index + 1);
                if (f == nullptr) return found_damage();
                std::memcpy(data_ptr(h, e), data_ptr(h, f), 4);
                std::memcpy(h->delsep, e, static_cast<size_t>(entry_size(e)));
                if (!remove_entry(f, b)) return found_damage();
            } else if (!remove_entry(e, b)) {
                return found_damage();
            }
            h->delcount = static_cast<int16_t>(img.nentries + 1);
            return 0;
        }
        if (img.rightnde == -1 || img.rightnde == h->delnode) return found_damage();
        h->delnode = img.rightnde;
    }
    return found_damage();  // the level's chain loops
}

int16_t remove_upward(IDXFILE* h) {
    NODEBUF* b = &g_srchbuf;
    NODEIMAGE& img = b->image;
    while (h->delcount == 0 && h->dellevel < h->levels - 1) {
        if (h->dellevel + 1 >= kPathLevels) return found_damage();
        ++h->dellevel;
        h->delnode = h->path[h->dellevel];
        h->pathkey = -1;
        int16_t rc = patch_interior(h);
        if (rc != 0) return rc;
        const bool root = h->delnode == h->rootnde;
        bool freed = false, root_emptied = false;
        if (root && h->delcount == 0) {
            // No child left at all: the root becomes an empty leaf.
            leaf_changed();
            img.level = 0;
            img.nentries = 0;
            img.freebytes = kEntryArea;
            img.leftmost = 0;
            img.rightnde = -1;
            img.leftnde = -1;
            std::memset(img.entries, 0, sizeof img.entries);
            h->levels = 1;
            h->delcount = 1;
            root_emptied = true;
        } else if (root && h->delcount == 1) {
            // Only the leftmost child is left: it becomes the root.
            const int32_t old_root = h->delnode;
            const int32_t new_root = img.leftmost;
            if (!usable_node(h, new_root) || new_root == old_root) return found_damage();
            h->delcount = 0;
            h->rootnde = new_root;
            h->levels = static_cast<int16_t>(h->levels - 1);
            h->hdrdirty = 1;
            rc = make_free(h, b, old_root);
            int16_t written = node_write(h, b, old_root);
            if (rc == 0) rc = written;
            if (rc != 0) return rc;
            rc = read_level_node(h, b, new_root, h->levels - 1);
            if (rc != 0) return rc;
            img.rightnde = -1;
            img.leftnde = -1;
            return node_write(h, b, new_root);
        } else if (h->delcount == 0) {
            h->delright = img.rightnde;
            h->delleft = img.leftnde;
            h->delleftmost = img.leftmost;
            rc = make_free(h, b, h->delnode);
            freed = true;
        }
        int16_t written = node_write(h, b, h->delnode);
        if (rc == 0) rc = written;
        if (rc == 0 && root_emptied) rc = header_changed(h);
        if (rc == 0 && freed) rc = unlink_interior(h);
        if (rc != 0) return rc;
        h->delchild = h->delnode;
    }
    return 0;
}

int16_t propagate_upward(IDXFILE* h) {
    NODEBUF* b = &g_srchbuf;
    NODEIMAGE& img = b->image;
    while (h->delprop == 1 && h->dellevel < h->levels - 1) {
        if (h->dellevel + 1 >= kPathLevels) return found_damage();
        ++h->dellevel;
        h->delnode = h->path[h->dellevel];
        h->pathkey = -1;
        // S: the entry that separates delchild from its right sibling.
        uint8_t* s = nullptr;
        for (int32_t steps = 0; s == nullptr; ++steps) {
            if (steps > h->nextnde) return found_damage();
            int16_t rc = read_level_node(h, b, h->delnode, h->dellevel);
            if (rc != 0) return rc;
            bool held = false;
            if (img.leftmost == h->delchild) {
                held = true;
                h->delprop = img.nentries == 1 && img.rightnde != -1;
                s = interior_entry(h, b, 0);
            } else {
                int index = -1;
                if (find_child_entry(h, b, h->delchild, 0, &index) != nullptr) {
                    held = true;
                    s = interior_entry(h, b, index + 1);
                }
            }
            if (held && s == nullptr) return found_damage();
            // The path names the node where the descent entered this level;
            // delchild may hang under a node further right.
            if (!held) {
                if (img.rightnde == -1 || img.rightnde == h->delnode) return found_damage();
                h->delnode = img.rightnde;
            }
        }
        if (h->delsep[kEntLen] == 0) return found_damage();
        const int32_t child = child_ptr(h, s);
        if (child < 0 || !remove_entry(s, b)) return found_damage();
        uint8_t sep[kEntryMax + 16];
        if (build_interior(h, h->delsep, child, sep, h->byteorder) == 0) return found_damage();
        add_entry(sep, b, s);
        h->path[h->dellevel] = h->delnode;
        int16_t rc;
        if (img.freebytes < 0) {
            // The new key is longer and the node overflowed.
            uint8_t scratch[kEntryMax + 16];
            rc = INSRTIKEY(scratch, b, s, h->delnode, h, 1);
        } else {
            rc = node_write(h, b, h->delnode);
        }
        if (rc != 0) return rc;
        h->delchild = h->path[h->dellevel];
    }
    return 0;
}

}  // namespace nol

extern "C" {

// A failed repair may leave a changed, unwritten image in srchbuf.
static int16_t settled(int16_t rc) {
    if (rc != 0) nol::forget_search_buffer();
    return rc;
}

int16_t DELTREE(IDXFILE* handle, int32_t nodenum) {
    NOL_API_GUARD;
    return settled(nol::repair_tree(handle, nodenum, nullptr));
}

int16_t PATCHLEAF(IDXFILE* handle) {
    NOL_API_GUARD;
    return settled(nol::patch_leaf(handle, nullptr));
}

int16_t DELUPTREE(IDXFILE* handle) {
    NOL_API_GUARD;
    return settled(nol::remove_upward(handle));
}

// On success srchbuf holds the changed node for the caller to write.
int16_t PATCHINODE(IDXFILE* handle) {
    NOL_API_GUARD;
    return settled(nol::patch_interior(handle));
}

int16_t PROPUPTREE(IDXFILE* handle) {
    NOL_API_GUARD;
    return settled(nol::propagate_upward(handle));
}

uint8_t* SCANDKEY(IDXFILE* handle, NODEBUF* node, int32_t child, int16_t mode) {
    NOL_API_GUARD;
    return nol::find_child_entry(handle, node, child, mode);
}

}  // extern "C"
