// Trees written node by node into a real index file, for tests that need
// a given shape (or a given fault) without going through insertion.
//
// build_tree takes the leaves in order and stacks interior levels on them
// the way splits leave a tree: each interior node has a leftmost child and
// one entry per further child, keyed by the upper bound of the child to
// its left; a node with a right sibling ends in a link entry whose key is
// its own upper bound and whose child is the sibling's leftmost. Every
// level is chained through leftnde/rightnde. patch_node then changes any
// node in place to make a damaged file.
#pragma once

#include <gtest/gtest.h>
#include <noldb3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "btree/node.h"
#include "btree/structure_check.h"
#include "key_values.h"
#include "storage/nodecache.h"
#include "test_support.h"

namespace btree_test {

inline constexpr uint8_t kLast = 0x80;  // last-piece mark of a data byte

// One leaf entry.
struct Item {
    uint8_t keynum = 0;
    Bytes key;
    int32_t rcval = 0;
    uint8_t dbyte = kLast;  // a one-piece item
    Bytes data;
};

// The pieces of one item: `sizes` data bytes each, numbered from 0, the
// last one marked. Piece i is filled with the byte 'A' + i.
inline std::vector<Item> pieces(uint8_t keynum, const Bytes& key, int32_t rcval,
                                const std::vector<int>& sizes) {
    std::vector<Item> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
        uint8_t d = static_cast<uint8_t>(i);
        if (i + 1 == sizes.size()) d |= kLast;
        out.push_back({keynum, key, rcval, d, Bytes(static_cast<size_t>(sizes[i]), static_cast<uint8_t>('A' + i))});
    }
    return out;
}

// One leaf. `bound` is the separator the level above keeps for it: by
// default its last entry; an empty leaf must be given one.
struct Leaf {
    std::vector<Item> entries;
    std::optional<Item> bound;

    Leaf() = default;
    Leaf(std::vector<Item> e) : entries(std::move(e)) {}  // NOLINT: implicit on purpose
    Leaf(std::initializer_list<Item> e) : entries(e) {}
    static Leaf empty(Item bound) {
        Leaf s;
        s.bound = std::move(bound);
        return s;
    }
};

// Node numbers of a built tree, left to right per level; levels[0] are
// the leaves, levels.back() holds the root alone.
struct TreeShape {
    std::vector<std::vector<int32_t>> levels;
    int32_t root = -1;
    int32_t leaf(size_t i) const { return levels[0][i]; }
};

struct BuildOptions {
    int fanout = 3;      // children per interior node at most
    bool check = true;   // expect the structure checker to find no fault
};

inline Bytes leaf_entry_bytes(const IDXFILE* h, const Item& it) {
    uint8_t out[300] = {};
    BLDLKEY(h, out, it.keynum, it.key.data(), it.rcval, it.dbyte, it.data.data(),
            static_cast<int16_t>(it.data.size()), h->byteorder);
    return Bytes(out, out + out[0] + 1);
}

inline Bytes interior_entry_bytes(const IDXFILE* h, const Bytes& from, int32_t child) {
    uint8_t out[300] = {};
    int16_t len = BLDIKEY(h, from.data(), child, out, h->byteorder);
    return Bytes(out, out + len + 1);
}

// An image with the given entries packed from offset 18.
inline NODEBUF node_with(int16_t level, int32_t leftmost, const std::vector<Bytes>& entries) {
    NODEBUF b{};
    CRTNWRT(&b);
    b.image.level = level;
    b.image.leftmost = leftmost;
    size_t off = 0;
    for (const Bytes& e : entries) {
        EXPECT_LE(off + e.size(), static_cast<size_t>(KR_ENTRYAREA)) << "entries overflow a node";
        if (off + e.size() > static_cast<size_t>(KR_ENTRYAREA)) break;
        std::memcpy(b.image.entries + off, e.data(), e.size());
        off += e.size();
        ++b.image.nentries;
    }
    b.image.freebytes = static_cast<int16_t>(KR_ENTRYAREA - off);
    return b;
}

// The search buffer may still hold an image the test just replaced.
inline void forget_search_buffer() {
    nol::g_srchbuf.ownerhandle = nullptr;
    nol::g_srchbuf.ownerfd = -1;
    nol::g_srchbuf.ownernde = -1;
}

// Runs fn inside a write bracket when the handle is shared.
inline void in_write_bracket(IDXFILE* h, const std::function<void()>& fn) {
    const bool shared = h->openmode == 'S';
    if (shared) {
        ASSERT_EQ(STRTWRIT(h), 0);
    }
    fn();
    if (shared) {
        ASSERT_EQ(ENDWRIT(h), 0);
    }
}

// Replaces the tree of the open file of h. Node numbers are handed out
// leaves first, level by level, from 0; the root comes last.
inline TreeShape build_tree(IDXFILE* h, const std::vector<Leaf>& leaves,
                            BuildOptions opt = {}) {
    TreeShape shape;
    if (leaves.empty() || opt.fanout < 2) {
        ADD_FAILURE() << "a tree needs a leaf and a fanout of at least 2";
        return shape;
    }
    struct Node {
        NODEBUF buf;
        Bytes bound;  // leaf entry bytes of the node's upper bound
    };
    std::vector<std::vector<Node>> levels(1);
    int32_t next = 0;
    for (const Leaf& leaf : leaves) {
        std::vector<Bytes> entries;
        for (const Item& it : leaf.entries) entries.push_back(leaf_entry_bytes(h, it));
        Bytes bound;
        if (leaf.bound)
            bound = leaf_entry_bytes(h, *leaf.bound);
        else if (!entries.empty())
            bound = entries.back();
        else
            ADD_FAILURE() << "an empty leaf needs a bound";
        levels[0].push_back({node_with(0, 0, entries), bound});
    }
    shape.levels.emplace_back();
    for (size_t i = 0; i < levels[0].size(); ++i) shape.levels[0].push_back(next++);

    while (levels.back().size() > 1) {
        const auto& below = levels.back();
        const auto& below_nums = shape.levels.back();
        const size_t n = below.size();
        const size_t groups = (n + static_cast<size_t>(opt.fanout) - 1) / static_cast<size_t>(opt.fanout);
        std::vector<size_t> first(groups + 1);
        for (size_t g = 0; g <= groups; ++g) first[g] = g * n / groups;  // as even as can be
        std::vector<Node> level;
        std::vector<int32_t> nums;
        const int16_t lv = static_cast<int16_t>(levels.size());
        for (size_t g = 0; g < groups; ++g) {
            std::vector<Bytes> entries;
            for (size_t c = first[g] + 1; c < first[g + 1]; ++c)
                entries.push_back(interior_entry_bytes(h, below[c - 1].bound, below_nums[c]));
            const Bytes& bound = below[first[g + 1] - 1].bound;
            if (g + 1 < groups) entries.push_back(interior_entry_bytes(h, bound, below_nums[first[g + 1]]));
            level.push_back({node_with(lv, below_nums[first[g]], entries), bound});
            nums.push_back(next++);
        }
        levels.push_back(std::move(level));
        shape.levels.push_back(std::move(nums));
    }
    for (size_t l = 0; l < levels.size(); ++l) {
        auto& lv = levels[l];
        for (size_t i = 0; i < lv.size(); ++i) {
            lv[i].buf.image.leftnde = i > 0 ? shape.levels[l][i - 1] : -1;
            lv[i].buf.image.rightnde = i + 1 < lv.size() ? shape.levels[l][i + 1] : -1;
        }
    }
    shape.root = shape.levels.back()[0];

    in_write_bracket(h, [&] {
        h->levels = static_cast<int16_t>(levels.size());
        h->rootnde = shape.root;
        h->nextnde = next;
        h->freenode = -1;
        h->hdrdirty = 1;
        ASSERT_EQ(EXTENDFILE(h), 0);
        for (size_t l = 0; l < levels.size(); ++l)
            for (size_t i = 0; i < levels[l].size(); ++i)
                ASSERT_EQ(NODEWRTE(h, &levels[l][i].buf, shape.levels[l][i]), 0);
    });
    forget_search_buffer();
    if (opt.check) {
        nol::TreeReport report = nol::check_structure(h);
        EXPECT_TRUE(report.sound()) << nol::describe(report);
    }
    return shape;
}

// Reads node n, lets fn change the image, and writes it back. An image
// the node cache refuses (negative counts) goes to the disk directly, and
// the cache forgets the handle's nodes.
inline void patch_node(IDXFILE* h, int32_t n, const std::function<void(NODEIMAGE&)>& fn) {
    in_write_bracket(h, [&] {
        NODEBUF b{};
        ASSERT_EQ(NODEREAD(h, &b, n), 0);
        fn(b.image);
        if (b.image.nentries >= 0 && b.image.freebytes >= 0) {
            ASSERT_EQ(NODEWRTE(h, &b, n), 0);
            return;
        }
        ASSERT_EQ(BFLUSH(h), 0);
        NODEIMAGE disk = b.image;
        NODETOINTEL(&disk, h->byteorder);
        ASSERT_EQ(DISKWRTE(h, &disk, n), 0);
        ASSERT_EQ(CLRBCB(h), 0);
    });
    forget_search_buffer();
}

// Replaces the entries of leaf n, keeping its links.
inline void rewrite_leaf(IDXFILE* h, int32_t n, const std::vector<Item>& items) {
    std::vector<Bytes> entries;
    for (const Item& it : items) entries.push_back(leaf_entry_bytes(h, it));
    patch_node(h, n, [&](NODEIMAGE& img) {
        NODEBUF fresh = node_with(0, 0, entries);
        fresh.image.leftnde = img.leftnde;
        fresh.image.rightnde = img.rightnde;
        img = fresh.image;
    });
}

// Items compare by every field, so that sets of them can be compared.
inline auto item_fields(const Item& it) {
    return std::tie(it.keynum, it.key, it.rcval, it.dbyte, it.data);
}
inline bool operator==(const Item& a, const Item& b) { return item_fields(a) == item_fields(b); }
inline bool operator<(const Item& a, const Item& b) { return item_fields(a) < item_fields(b); }
inline std::ostream& operator<<(std::ostream& os, const Item& it) {
    return os << "{key " << int{it.keynum} << " " << ::testing::PrintToString(it.key) << " rcval "
              << it.rcval << " dbyte " << int{it.dbyte} << " data " << it.data.size() << " bytes}";
}

// Every entry of every leaf slot of a closed file, read from its bytes
// slot by slot as a bulk build reads them, in the order found, with the
// key types of the file's header. A leaf whose entries do not parse adds
// those before the fault.
inline std::vector<Item> raw_leaf_items(const std::string& file) {
    std::vector<uint8_t> f = nol::test::read_file(file);
    std::vector<Item> out;
    if (f.size() < KR_BLOCKLEN) return out;
    IDXHEADER hdr;
    std::memcpy(&hdr, f.data(), sizeof hdr);
    IDXFILE h{};
    std::memcpy(h.byteorder, hdr.byteorder, 4);
    std::memcpy(h.keytype, hdr.keytype, sizeof h.keytype);
    for (size_t off = KR_BLOCKLEN; off + KR_NODELEN <= f.size(); off += KR_NODELEN) {
        NODEBUF b{};
        std::memcpy(&b.image, f.data() + off, KR_NODELEN);
        NODETONATIVE(&b.image, h.byteorder);
        if (b.image.level != 0) continue;
        const uint8_t* e = b.image.entries;
        for (int i = 0; i < b.image.nentries && e + 7 <= b.image.entries + KR_ENTRYAREA; ++i) {
            const int size = e[0] + 1;
            if (e[0] == 0 || e[1] < 1 || e[1] > 30 || e + size > b.image.entries + KR_ENTRYAREA) break;
            h.reqkeynum = e[1];
            const int datalen = GOODATA(&h, e);
            if (datalen < 0) break;
            Item it;
            it.keynum = e[1];
            it.dbyte = e[2];
            it.rcval = nol::load32(e + 3, h.byteorder);
            const uint8_t* data = e + size - datalen;
            it.key.assign(e + 7, data);
            it.data.assign(data, e + size);
            out.push_back(std::move(it));
            e += size;
        }
    }
    return out;
}

// The same items sorted, each once.
inline std::vector<Item> item_set(std::vector<Item> items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return items;
}

// Sets the request fields and runs FINDKEY.
inline int16_t find(IDXFILE* h, uint8_t keynum, const Bytes& key, int32_t rcval = 0,
                    int16_t dbyte = 0) {
    h->reqkeynum = keynum;
    h->reqkey = const_cast<uint8_t*>(key.data());
    h->reqrcval = rcval;
    h->reqdbyte = dbyte;
    return FINDKEY(h);
}

// Whether the handle's current entry, and the position of reqkeynum, are
// those of `it`.
inline ::testing::AssertionResult is_current(IDXFILE* h, const Item& it) {
    const uint8_t* buf = h->curkeybuf;
    if (h->reqkey != h->curkeybuf) return ::testing::AssertionFailure() << "reqkey is not curkeybuf";
    if (FGETINDX(h, h->reqkeynum) != it.keynum)
        return ::testing::AssertionFailure() << "position on key number " << FGETINDX(h, h->reqkeynum)
                                             << ", expected " << int{it.keynum};
    if (!std::equal(it.key.begin(), it.key.end(), buf))
        return ::testing::AssertionFailure() << "key " << ::testing::PrintToString(Bytes(buf, buf + it.key.size()))
                                             << ", expected " << ::testing::PrintToString(it.key);
    if (h->reqrcval != it.rcval)
        return ::testing::AssertionFailure() << "record value " << h->reqrcval << ", expected " << it.rcval;
    if (h->reqdbyte != it.dbyte)
        return ::testing::AssertionFailure() << "data byte " << h->reqdbyte << ", expected " << int{it.dbyte};
    // The data of an entry of another key number are measured with the
    // key type of reqkeynum; callers take such an entry as the end.
    if (it.keynum != h->reqkeynum) return ::testing::AssertionSuccess();
    if (h->reqdatalen != static_cast<int16_t>(it.data.size()))
        return ::testing::AssertionFailure() << "data length " << h->reqdatalen << ", expected " << it.data.size();
    if (!it.data.empty() && (h->reqdata == nullptr ||
                             !std::equal(it.data.begin(), it.data.end(), static_cast<uint8_t*>(h->reqdata))))
        return ::testing::AssertionFailure() << "data bytes differ";
    return ::testing::AssertionSuccess();
}

// Whether the handle shows no current entry.
inline ::testing::AssertionResult is_empty_current(IDXFILE* h) {
    if (h->reqdatalen != 0 || h->retdatalen != 0 || h->reqrcval != 0 || h->curkeybuf[0] != 0 ||
        h->status != -1)
        return ::testing::AssertionFailure() << "a current entry is left";
    return ::testing::AssertionSuccess();
}

// Key descriptions of the test files.
inline constexpr uint8_t kStrKey = 1;    // strings
inline constexpr uint8_t kLongKey = 2;   // longs
inline constexpr uint8_t kCntKey = 3;    // length-prefixed
inline constexpr uint8_t kFoldKey = 4;   // strings, case folded
inline const KEYDESC kTestKeys[] = {
    {kStrKey, KT_STRING, nullptr},
    {kLongKey, KT_LONG, nullptr},
    {kCntKey, KT_COUNTED, nullptr},
    {kFoldKey, KT_ISTRING, nullptr},
    {0, 0, nullptr},
};

// A created file in the byte order of the test parameter (1 low byte
// first, 2 high byte first), open in mode_ ('E' unless a subclass says).
class TreeTest : public nol::test::TempDir, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        file_ = path("tree.idx");
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), mode_, static_cast<int16_t>(GetParam()), kTestKeys), 0);
        ASSERT_EQ(h_.openmode, mode_);
    }
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') {
            EXPECT_EQ(MCLOSE(&h_), 0);
        }
        forget_search_buffer();
        nol::test::TempDir::TearDown();
    }
    TreeShape build(const std::vector<Leaf>& leaves, BuildOptions opt = {}) {
        return build_tree(&h_, leaves, opt);
    }

    char mode_ = 'E';
    std::string file_;
    IDXFILE h_{};
};

inline std::string order_name(const ::testing::TestParamInfo<int>& info) {
    return info.param == 1 ? "LowFirst" : "HighFirst";
}

}  // namespace btree_test
