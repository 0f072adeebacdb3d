// The structure checker. It walks the tree level by level from the root,
// taking each level's node list from the children of the level above, so
// every sibling link, child pointer and level is checked against one
// picture; then it checks the separators against the leaf sequence and
// walks the free list.
#include "btree/structure_check.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "btree/keys.h"
#include "btree/node.h"
#include "multiuser/bracket_hooks.h"
#include "platform/platform.h"
#include "storage/filelayer.h"
#include "storage/handle.h"
#include "storage/header.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol {
namespace {


enum : uint8_t { kUnseen = 0, kInTree = 1, kFree = 2 };

using Entry = std::vector<uint8_t>;

// The keys of two entries of key number k compared from zero-filled
// copies: a damaged length byte or string must not carry the compare past
// the entry.
int entry_key_cmp(IDXFILE* h, int k, const uint8_t* a, const uint8_t* b) {
    constexpr size_t kRoom = 2 * kEntryMax + 2;  // an entry's bytes and any measure after them
    uint8_t ka[kRoom] = {}, kb[kRoom] = {};
    std::memcpy(ka, entry_key(a), static_cast<size_t>(std::max(a[kEntLen] - kEntryHeader, 0)));
    std::memcpy(kb, entry_key(b), static_cast<size_t>(std::max(b[kEntLen] - kEntryHeader, 0)));
    return key_cmp(h, k, key_type(h, k), ka, kb);
}

// Entry order: key number, key by its type, record value, piece.
int entry_cmp(IDXFILE* h, const uint8_t* a, const uint8_t* b) {
    if (a[kEntKeynum] != b[kEntKeynum]) return a[kEntKeynum] < b[kEntKeynum] ? -1 : 1;
    int k = a[kEntKeynum];
    int c = entry_key_cmp(h, k, a, b);
    if (c != 0) return c < 0 ? -1 : 1;
    int32_t ra = entry_rcval(a, h->byteorder), rb = entry_rcval(b, h->byteorder);
    if (ra != rb) return ra < rb ? -1 : 1;
    int da = piece_of(a[kEntDbyte]), db = piece_of(b[kEntDbyte]);
    return da == db ? 0 : (da < db ? -1 : 1);
}

// A segmented key number without its segment list has no known order, so
// entries of it are not compared with one another (their byte order is
// not their order); entries of different key numbers always are.
bool comparable(const IDXFILE* h, const uint8_t* a, const uint8_t* b) {
    int k = a[kEntKeynum];
    return k != b[kEntKeynum] || key_type(h, k) != KT_SEGMENTED || key_segs(h, k) != nullptr;
}

// Same key number, key and record value: pieces of one item.
bool same_item(IDXFILE* h, const uint8_t* a, const uint8_t* b) {
    if (a[kEntKeynum] != b[kEntKeynum]) return false;
    int k = a[kEntKeynum];
    return entry_key_cmp(h, k, a, b) == 0 &&
           entry_rcval(a, h->byteorder) == entry_rcval(b, h->byteorder);
}

Entry copy_entry(const uint8_t* e) { return Entry(e, e + entry_size(e)); }

// One level of the tree as the level above names it.
struct Level {
    std::vector<int32_t> nodes;        // left to right
    std::vector<size_t> child_start;   // interior: first child's index one level down
    struct Separator {
        Entry entry;
        size_t boundary;  // separates child boundary-1 and child boundary below
        int32_t node;
    };
    std::vector<Separator> seps;
};

class Checker {
public:
    Checker(IDXFILE* h, const CheckOptions& opt, TreeReport& rep)
        : h_(h), opt_(opt), rep_(rep) {}

    void run() {
        if (!check_header()) return;
        state_.clear();
        walk_tree();
        check_separators();
        walk_free_list();
        rep_.unreachable = h_->nextnde - static_cast<int32_t>(state_.size());
    }

private:
    void fault(int32_t node, const std::string& what) {
        if (rep_.faults.size() < opt_.max_faults)
            rep_.faults.push_back({node, what});
        else
            rep_.truncated = true;
    }
    bool full() const { return rep_.truncated; }

    void report_progress() {
        if (opt_.progress) opt_.progress(++nodes_read_, h_->nextnde);
    }

    bool check_header() {
        bool ok = true;
        auto bad = [&](const std::string& what) {
            fault(-1, what);
            ok = false;
        };
        if (h_->levels < 1 || h_->levels > kMaxLevels) bad("levels " + std::to_string(h_->levels) + " outside 1..20");
        if (h_->nextnde < 1 || h_->nextnde > h_->nodecount)
            bad("next node " + std::to_string(h_->nextnde) + " not within 1..node slots " +
                std::to_string(h_->nodecount));
        if (h_->rootnde < 0 || h_->rootnde >= h_->nextnde)
            bad("root " + std::to_string(h_->rootnde) + " is not a used node");
        if (h_->freenode < -1 || h_->freenode >= h_->nextnde)
            bad("free list head " + std::to_string(h_->freenode) + " is not a used node");
        int64_t size = file_size(h_);
        if (ok && size < node_offset(h_->nodecount))
            bad("file of " + std::to_string(size) + " bytes is shorter than its " +
                std::to_string(h_->nodecount) + " node slots");
        return ok;
    }

    // Reads node n into buf_ and checks what a node must hold by itself.
    // False when the node cannot be used further.
    bool read_node(int32_t n, int level) {
        int16_t rc = node_read(h_, &buf_, n);
        report_progress();
        if (rc != 0) {
            fault(n, "cannot be read (status " + std::to_string(rc) + ")");
            return false;
        }
        const NODEIMAGE& img = buf_.image;
        const uint8_t* b = node_bytes(&img);
        if (img.level != level) {
            fault(n, "level " + std::to_string(img.level) + ", expected " + std::to_string(level));
            return false;
        }
        if (img.nentries < 0 || img.nentries > kMaxEntries) {
            fault(n, std::to_string(img.nentries) + " entries, at most 143 fit");
            return false;
        }
        size_t pos = kNodeEntries;
        const uint8_t* prev = nullptr;
        for (int i = 0; i < img.nentries; ++i) {
            const uint8_t* e = b + pos;
            if (e[kEntLen] == 0) {
                fault(n, "entry " + std::to_string(i) + " is missing (entry count too high)");
                return false;
            }
            if (pos + entry_size(e) > static_cast<size_t>(kNodeLen)) {
                fault(n, "entry " + std::to_string(i) + " runs past the end of the node");
                return false;
            }
            if (e[kEntKeynum] > 31) {
                fault(n, "entry " + std::to_string(i) + " has key number " +
                             std::to_string(e[kEntKeynum]));
                return false;
            }
            int keylen = key_len(h_, e[kEntKeynum], entry_key(e));
            bool fits = level == 0 ? keylen + kEntryHeader <= e[kEntLen] : keylen + kInteriorHeader == e[kEntLen];
            if (!fits) {
                fault(n, "entry " + std::to_string(i) + ": key of " + std::to_string(keylen) +
                             " bytes does not fit its length " + std::to_string(e[kEntLen]));
                return false;
            }
            if (prev != nullptr && comparable(h_, prev, e)) {
                int c = entry_cmp(h_, prev, e);
                if (c > 0 || (c == 0 && level == 0))
                    fault(n, "entry " + std::to_string(i) + " is not above the one before it");
            }
            prev = e;
            pos += static_cast<size_t>(entry_size(e));
        }
        int used = static_cast<int>(pos - kNodeEntries);
        if (img.freebytes != kEntryArea - used)
            fault(n, "free bytes " + std::to_string(img.freebytes) + ", entries leave " +
                         std::to_string(kEntryArea - used));
        for (size_t i = pos; i < static_cast<size_t>(kNodeLen); ++i)
            if (b[i] != 0) {
                fault(n, "bytes after the last entry are not zero (offset " + std::to_string(i) + ")");
                break;
            }
        if (level == 0 && img.leftmost != 0) fault(n, "leaf with leftmost " + std::to_string(img.leftmost));
        ++rep_.fill[std::min(9, used * 10 / kEntryArea)];
        return true;
    }

    // A child or sibling number that may be followed: a used node that
    // nothing has claimed yet.
    bool claim(int32_t from, int32_t n, const char* what) {
        if (n < 0 || n >= h_->nextnde) {
            fault(from, std::string(what) + " " + std::to_string(n) + " is not a used node");
            return false;
        }
        if (!state_.emplace(n, kInTree).second) {
            fault(from, std::string(what) + " " + std::to_string(n) + " is reached twice");
            return false;
        }
        return true;
    }

    void walk_tree() {
        levels_.assign(static_cast<size_t>(h_->levels), Level{});
        if (!claim(-1, h_->rootnde, "root")) return;
        levels_.back().nodes.push_back(h_->rootnde);
        for (int level = h_->levels - 1; level >= 0 && !full(); --level) {
            Level& cur = levels_[static_cast<size_t>(level)];
            Level* below = level > 0 ? &levels_[static_cast<size_t>(level - 1)] : nullptr;
            int32_t pending_link = -1;  // link child the next node must have as leftmost
            for (size_t i = 0; i < cur.nodes.size() && !full(); ++i) {
                int32_t n = cur.nodes[i];
                if (below) cur.child_start.push_back(below->nodes.size());
                if (!read_node(n, level)) {
                    pending_link = -1;
                    continue;
                }
                const NODEIMAGE& img = buf_.image;
                int32_t left = i > 0 ? cur.nodes[i - 1] : -1;
                int32_t right = i + 1 < cur.nodes.size() ? cur.nodes[i + 1] : -1;
                if (img.leftnde != left)
                    fault(n, "left sibling " + std::to_string(img.leftnde) + ", expected " + std::to_string(left));
                if (img.rightnde != right)
                    fault(n, "right sibling " + std::to_string(img.rightnde) + ", expected " + std::to_string(right));
                if (level == 0)
                    take_leaf(n);
                else
                    take_interior(n, *below, right != -1, pending_link);
            }
        }
    }

    void take_interior(int32_t n, Level& below, bool has_right, int32_t& pending_link) {
        NODEIMAGE& img = buf_.image;
        if (pending_link != -1 && img.leftmost != pending_link)
            fault(n, "leftmost " + std::to_string(img.leftmost) + " differs from the left node's link child " +
                         std::to_string(pending_link));
        pending_link = -1;
        if (claim(n, img.leftmost, "leftmost child")) below.nodes.push_back(img.leftmost);
        if (has_right && img.nentries == 0) fault(n, "has a right sibling but no link entry");
        Level& cur = levels_[static_cast<size_t>(img.level)];
        for (int i = 0; i < img.nentries; ++i) {
            const uint8_t* e = entry_at(&img, i);
            int32_t child = child_ptr(h_, e);
            bool link = has_right && i == img.nentries - 1;
            cur.seps.push_back({copy_entry(e), below.nodes.size(), n});
            if (link) {
                pending_link = child;  // the right sibling's leftmost, claimed there
            } else if (claim(n, child, "child")) {
                below.nodes.push_back(child);
            }
        }
    }

    void take_leaf(int32_t n) {
        NODEIMAGE& img = buf_.image;
        ++rep_.leaves;
        LeafEnds ends;
        for (int i = 0; i < img.nentries; ++i) {
            const uint8_t* e = entry_at(&img, i);
            if (i == 0 && !last_.empty() && comparable(h_, last_.data(), e) &&
                entry_cmp(h_, last_.data(), e) >= 0)
                fault(n, "first entry is not above the last entry of the leaf before");
            if (opt_.pieces) check_piece(n, i, e);
            ++rep_.entries;
            ++rep_.entries_per_keynum[e[kEntKeynum]];
            if (piece_of(e[kEntDbyte]) == 0) ++rep_.items;
            if (i == 0) ends.first = copy_entry(e);
            last_ = copy_entry(e);
        }
        if (img.nentries > 0) ends.last = last_;
        leaf_ends_.push_back(std::move(ends));
    }

    // Pieces of an item follow one another numbered 0, 1, ... and the last
    // one carries bit 7.
    void check_piece(int32_t n, int i, const uint8_t* e) {
        int piece = piece_of(e[kEntDbyte]);
        bool continues = !last_.empty() && same_item(h_, last_.data(), e);
        if (continues) {
            if (last_piece(last_[kEntDbyte]))
                fault(n, "entry " + std::to_string(i) + " follows the last piece of its item");
            else if (piece != piece_of(last_[kEntDbyte]) + 1)
                fault(n, "entry " + std::to_string(i) + " is piece " + std::to_string(piece) +
                             " after piece " + std::to_string(piece_of(last_[kEntDbyte])));
        } else {
            if (!last_.empty() && !last_piece(last_[kEntDbyte]))
                fault(n, "the item before entry " + std::to_string(i) + " has no last piece");
            if (piece != 0)
                fault(n, "entry " + std::to_string(i) + " starts an item with piece " + std::to_string(piece));
        }
    }

    // Every separator lies between the entries on its two sides: not below
    // the last entry before it, below the first entry after it.
    void check_separators() {
        if (full() || levels_.empty()) return;
        const size_t nleaves = leaf_ends_.size();
        if (nleaves != levels_[0].nodes.size()) return;  // a level could not be read
        // first_leaf[l][i]: the index of the first leaf under node i of level l.
        std::vector<std::vector<size_t>> first_leaf(levels_.size());
        for (size_t i = 0; i < nleaves; ++i) first_leaf[0].push_back(i);
        for (size_t l = 1; l < levels_.size(); ++l)
            for (size_t start : levels_[l].child_start)
                first_leaf[l].push_back(start < first_leaf[l - 1].size() ? first_leaf[l - 1][start] : nleaves);
        // Nearest entry at or before / at or after each leaf.
        std::vector<const Entry*> last_upto(nleaves, nullptr), first_from(nleaves + 1, nullptr);
        for (size_t i = 0; i < nleaves; ++i) {
            last_upto[i] = !leaf_ends_[i].last.empty() ? &leaf_ends_[i].last : (i ? last_upto[i - 1] : nullptr);
        }
        for (size_t i = nleaves; i-- > 0;)
            first_from[i] = !leaf_ends_[i].first.empty() ? &leaf_ends_[i].first : first_from[i + 1];
        for (size_t l = 1; l < levels_.size() && !full(); ++l) {
            const auto& below = first_leaf[l - 1];
            for (const auto& sep : levels_[l].seps) {
                size_t b = sep.boundary < below.size() ? below[sep.boundary] : nleaves;
                const Entry* before = b > 0 ? last_upto[b - 1] : nullptr;
                const Entry* after = first_from[std::min(b, nleaves)];
                if (before && comparable(h_, before->data(), sep.entry.data()) &&
                    entry_cmp(h_, before->data(), sep.entry.data()) > 0)
                    fault(sep.node, "a separator lies below an entry of the subtree on its left");
                if (after && comparable(h_, sep.entry.data(), after->data()) &&
                    entry_cmp(h_, sep.entry.data(), after->data()) >= 0)
                    fault(sep.node, "a separator is not below the entries of the subtree on its right");
            }
        }
        for (size_t l = 1; l < levels_.size(); ++l) rep_.interior += static_cast<int32_t>(levels_[l].nodes.size());
    }

    void walk_free_list() {
        int32_t prev = -1;
        for (int32_t n = h_->freenode; n != -1 && !full();) {
            if (n < 0 || n >= h_->nextnde) {
                fault(prev, "free list names node " + std::to_string(n) + ", not a used node");
                return;
            }
            uint8_t& s = state_[n];
            if (s == kInTree) {
                fault(n, "is on the free list and in the tree");
                return;
            }
            if (s == kFree) {
                fault(n, "free list loops back to this node");
                return;
            }
            s = kFree;
            ++rep_.free_nodes;
            int16_t rc = node_read(h_, &buf_, n);
            report_progress();
            if (rc != 0) {
                fault(n, "free node cannot be read (status " + std::to_string(rc) + ")");
                return;
            }
            const NODEIMAGE& img = buf_.image;
            if (img.level != -1 || img.leftmost != -1 || img.leftnde != -1)
                fault(n, "on the free list but not marked free");
            prev = n;
            n = img.rightnde;
        }
    }

    struct LeafEnds {
        Entry first, last;
    };

    IDXFILE* h_;
    const CheckOptions& opt_;
    TreeReport& rep_;
    NODEBUF buf_{};
    // Nodes met, in the tree or free: memory follows the nodes read, not
    // the node count a header claims.
    std::unordered_map<int32_t, uint8_t> state_;
    std::vector<Level> levels_;
    std::vector<LeafEnds> leaf_ends_;
    Entry last_;  // the last leaf entry seen, in leaf order
    int64_t nodes_read_ = 0;
};

}  // namespace

TreeReport check_structure(IDXFILE* handle, const CheckOptions& options) {
    // Tools and tests call the check directly: it takes the library lock
    // as an exported call does.
    NOL_API_GUARD;
    TreeReport report;
    // Comparisons may mark the handle (types without layout); the check
    // must leave the caller's view of the handle as it was.
    const int16_t status = handle->status, pend = handle->pendstatus, keynum = handle->reqkeynum;
    const int16_t lastcmp = handle->lastcmp, lastkeycmp = handle->lastkeycmp;
    const bool bracket = is_shared(handle);
    if (bracket && start_read_bracket(handle) != 0) {
        report.faults.push_back({-1, "the file is busy: its update lock was not obtained"});
        return report;
    }
    Checker(handle, options, report).run();
    if (bracket) end_read_bracket(handle);
    handle->status = status;
    handle->pendstatus = pend;
    handle->reqkeynum = keynum;
    handle->lastcmp = lastcmp;
    handle->lastkeycmp = lastkeycmp;
    return report;
}

std::string describe(const TreeReport& report) {
    std::ostringstream out;
    for (const auto& f : report.faults) {
        if (f.node >= 0)
            out << "node " << f.node << ": " << f.what << "\n";
        else
            out << "header: " << f.what << "\n";
    }
    if (report.truncated) out << "(more faults not listed)\n";
    return out.str();
}

}  // namespace nol
