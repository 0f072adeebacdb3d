// Adding items: where entries land, how nodes split and fill, the add
// modes, pieces and their limits, node allocation from the free list, and
// what a full disk or a damaged free list leaves behind.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "btree/node.h"
#include "btree/structure_check.h"
#include "platform/seam.h"
#include "storage/byteorder.h"
#include "storage/header.h"
#include "storage/nodecache.h"
#include "tree_builder.h"

namespace {

using namespace btree_test;
using nol::os::seam::Op;

// A leaf entry as stored.
struct Stored {
    uint8_t keynum;
    Bytes key;
    int32_t rcval;
    uint8_t dbyte;
    Bytes data;
};

// "k%03d": a 5-byte string key; with 88 data bytes the entry takes 100.
Bytes K(int i, const char* fmt = "k%03d") {
    char buf[16];
    std::snprintf(buf, sizeof buf, fmt, i);
    return S(buf);
}
Bytes fill(size_t n, uint8_t byte) { return Bytes(n, byte); }

// A counted key of `len` bytes after the length byte: prefix, then dots.
Bytes CK(const std::string& prefix, size_t len) {
    std::string s = prefix;
    s.resize(len, '.');
    return C(s);
}

class InsertTest : public TreeTest {
protected:
    // Two levels whose first leaf and root are both full of 242-byte keys:
    // the next add before "b1" splits the leaf and then the root.
    void build_full_root() {
        auto one = [](const std::string& p) { return Leaf{{Item{kCntKey, CK(p, 241), 0, kLast, {}}}}; };
        Leaf full{{Item{kCntKey, CK("b1", 241), 0, kLast, {}}, Item{kCntKey, CK("b2", 241), 0, kLast, {}},
                   Item{kCntKey, CK("b3", 241), 0, kLast, {}}, Item{kCntKey, CK("b4", 241), 0, kLast, {}}}};
        BuildOptions opt;
        opt.fanout = 4;
        build({full, one("c"), one("d"), one("e")}, opt);
    }
    int16_t add(uint8_t keynum, const Bytes& key, int32_t rcval, const Bytes& data,
                int16_t mode = KR_ADD_DUP) {
        return __CADD(&h_, keynum, key.data(), rcval, data.empty() ? nullptr : data.data(),
                      static_cast<int16_t>(data.size()), mode);
    }
    // k000.. in ascending order, 100-byte entries.
    void append(int from, int to) {
        for (int i = from; i < to; ++i)
            ASSERT_EQ(add(kStrKey, K(i), i, fill(88, static_cast<uint8_t>(i))), 0) << i;
    }
    NODEBUF node(int32_t n) {
        NODEBUF b{};
        EXPECT_EQ(NODEREAD(&h_, &b, n), 0) << "node " << n;
        return b;
    }
    Stored parse(const uint8_t* e) {
        Stored s{e[nol::kEntKeynum], {}, nol::entry_rcval(e, h_.byteorder), e[nol::kEntDbyte], {}};
        const uint8_t* key = e + nol::kEntKey;
        int keylen = KRKEYLEN(&h_, s.keynum, key);
        s.key.assign(key, key + keylen);
        s.data.assign(key + keylen, e + e[0] + 1);
        return s;
    }
    // Node numbers of one level, left to right.
    std::vector<int32_t> level_nodes(int level) {
        int32_t n = h_.rootnde;
        for (int l = h_.levels - 1; l > level; --l) n = node(n).image.leftmost;
        std::vector<int32_t> out;
        for (; n != -1 && out.size() <= static_cast<size_t>(h_.nodecount); n = node(n).image.rightnde)
            out.push_back(n);
        return out;
    }
    // Every leaf entry in leaf order.
    std::vector<Stored> entries() {
        std::vector<Stored> out;
        for (int32_t n : level_nodes(0)) {
            NODEBUF b = node(n);
            for (int i = 0; i < b.image.nentries; ++i) out.push_back(parse(KRGETKEY(&b.image, i)));
        }
        return out;
    }
    std::vector<Stored> item(uint8_t keynum, const Bytes& key, int32_t rcval) {
        std::vector<Stored> out;
        for (Stored& s : entries())
            if (s.keynum == keynum && s.key == key && s.rcval == rcval) out.push_back(s);
        return out;
    }
    void expect_sound() {
        nol::TreeReport r = nol::check_structure(&h_);
        EXPECT_TRUE(r.sound()) << nol::describe(r);
    }
    // The header fields as they are on disk: rootnde, levels, nextnde.
    std::tuple<int32_t, int32_t, int32_t> disk_header() {
        std::ifstream in(file_, std::ios::binary);
        Bytes b{std::istreambuf_iterator<char>(in), {}};
        auto get = [&](size_t off) { return nol::load32(b.data() + off, h_.byteorder); };
        return {get(524), get(540), get(548)};
    }
    int64_t file_size() { return nol::node_offset(h_.nodecount); }
};

INSTANTIATE_TEST_SUITE_P(Orders, InsertTest, ::testing::Values(1, 2), order_name);

TEST_P(InsertTest, FirstKeysFillTheRootLeafThenTheRootSplits) {
    ASSERT_EQ(add(kStrKey, K(0), 0, fill(88, 0)), 0);
    EXPECT_EQ(h_.levels, 1);
    EXPECT_EQ(h_.rootnde, 0);
    EXPECT_EQ(h_.nextnde, 1);
    NODEBUF root = node(0);
    EXPECT_EQ(root.image.nentries, 1);
    EXPECT_EQ(root.image.freebytes, 906);
    EXPECT_EQ(KRGETKEY(&root.image, 0)[nol::kEntDbyte], kLast);

    append(1, 10);  // exactly 1000 bytes: still one leaf
    EXPECT_EQ(h_.levels, 1);
    EXPECT_EQ(node(0).image.freebytes, 6);

    append(10, 11);
    EXPECT_EQ(h_.levels, 2);
    EXPECT_EQ(h_.rootnde, 2);  // the new leaf took 1, the new root 2
    root = node(2);
    EXPECT_EQ(root.image.level, 1);
    EXPECT_EQ(root.image.leftmost, 0);
    ASSERT_EQ(root.image.nentries, 1);
    Stored sep = parse(KRGETKEY(&root.image, 0));
    EXPECT_EQ(sep.key, K(9));  // the last entry kept on the left
    EXPECT_EQ(GTNPTR(&h_, KRGETKEY(&root.image, 0)), 1);
    EXPECT_EQ(node(0).image.rightnde, 1);
    EXPECT_EQ(node(1).image.leftnde, 0);
    expect_sound();
}

TEST_P(InsertTest, AscendingAppendsLeaveEveryNodeButTheRightmostFull) {
    append(0, 800);
    ASSERT_EQ(h_.levels, 3);
    expect_sound();
    // Left nodes keep every entry that ends before byte 1006: ten 100-byte
    // leaf entries, 62 interior entries of 16 bytes.
    for (int level = 0; level < h_.levels; ++level) {
        std::vector<int32_t> nodes = level_nodes(level);
        for (size_t i = 0; i + 1 < nodes.size(); ++i)
            EXPECT_EQ(node(nodes[i]).image.freebytes, level == 0 ? 6 : 14)
                << "level " << level << " node " << nodes[i];
    }
    std::vector<Stored> all = entries();
    ASSERT_EQ(all.size(), 800u);
    for (int i = 0; i < 800; ++i) EXPECT_EQ(all[i].key, K(i));
}

TEST_P(InsertTest, ANodeWithARightSiblingIsHalved) {
    append(0, 20);  // leaves 0 (k000..k009) and 1 (k010..k019)
    ASSERT_EQ(node(0).image.rightnde, 1);
    ASSERT_EQ(add(kStrKey, K(45, "k%04d"), 0, fill(87, 1)), 0);  // 100 bytes, between k004 and k005

    // Kept: the entries that end before byte 503, k000..k004.
    NODEBUF left = node(0);
    EXPECT_EQ(left.image.nentries, 5);
    EXPECT_EQ(left.image.freebytes, 506);
    const int32_t fresh = left.image.rightnde;
    NODEBUF moved = node(fresh);
    EXPECT_EQ(moved.image.nentries, 6);
    EXPECT_EQ(moved.image.freebytes, 406);
    EXPECT_EQ(parse(KRGETKEY(&moved.image, 0)).key, K(45, "k%04d"));
    EXPECT_EQ(moved.image.leftnde, 0);
    EXPECT_EQ(moved.image.rightnde, 1);
    EXPECT_EQ(node(1).image.leftnde, fresh);

    // The parent's new entry follows its pointer to the split leaf.
    NODEBUF root = node(h_.rootnde);
    EXPECT_EQ(root.image.leftmost, 0);
    ASSERT_EQ(root.image.nentries, 2);
    EXPECT_EQ(parse(KRGETKEY(&root.image, 0)).key, K(4));
    EXPECT_EQ(GTNPTR(&h_, KRGETKEY(&root.image, 0)), fresh);
    EXPECT_EQ(GTNPTR(&h_, KRGETKEY(&root.image, 1)), 1);
    expect_sound();
}

TEST_P(InsertTest, AddModes) {
    struct Case {
        int16_t mode;
        bool stored_before;
        int16_t rc;
        const char* data_after;  // null: no item
    };
    const Case cases[] = {
        {KR_ADD_CHANGE, false, -1, nullptr}, {KR_ADD_CHANGE, true, 0, "new"},
        {KR_ADD_SAVE, false, 0, "new"},      {KR_ADD_SAVE, true, 0, "new"},
        {KR_ADD_UNIQUE, false, 0, "new"},    {KR_ADD_DUP, false, 0, "new"},
        {KR_ADD_DUP, true, -1, "old"},       {KR_ADD_CHGCUR, false, -1, nullptr},
        {KR_ADD_CHGCUR, true, 0, "new"},     {0, true, -2, "old"},
        {6, false, -2, nullptr},
    };
    const Bytes key = S("key");
    const Bytes old_data(500, 'o');  // three pieces, all of them replaced
    int32_t rcval = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " stored " << c.stored_before);
        ++rcval;  // every case has its own item
        if (c.stored_before) {
            ASSERT_EQ(add(kStrKey, key, rcval, old_data), 0);
        }
        EXPECT_EQ(add(kStrKey, key, rcval, S("new"), c.mode), c.rc);
        std::vector<Stored> got = item(kStrKey, key, rcval);
        if (c.data_after == nullptr) {
            EXPECT_TRUE(got.empty());
        } else if (std::string(c.data_after) == "old") {
            EXPECT_EQ(got.size(), 3u);
        } else {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].data, S("new"));
            EXPECT_EQ(got[0].dbyte, kLast);
        }
    }
    // Duplicates of one key sort by record value.
    std::vector<int32_t> order;
    for (const Stored& s : entries())
        if (order.empty() || order.back() != s.rcval) order.push_back(s.rcval);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    expect_sound();
}

TEST_P(InsertTest, DataIsCutIntoNumberedPieces) {
    const Bytes key = S("a");  // 2 bytes: 242 data bytes a piece
    struct Case {
        int datalen;
        std::vector<std::pair<int, uint8_t>> pieces;  // length, dbyte
    };
    const Case cases[] = {
        {0, {{0, 128}}},
        {242, {{242, 128}}},
        {243, {{242, 0}, {1, 129}}},
        {2 * 242 + 5, {{242, 0}, {242, 1}, {5, 130}}},
    };
    int32_t rcval = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.datalen);
        Bytes data(static_cast<size_t>(c.datalen));
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
        ASSERT_EQ(add(kStrKey, key, ++rcval, data), 0);
        std::vector<Stored> got = item(kStrKey, key, rcval);
        ASSERT_EQ(got.size(), c.pieces.size());
        Bytes joined;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(static_cast<int>(got[i].data.size()), c.pieces[i].first);
            EXPECT_EQ(got[i].dbyte, c.pieces[i].second);
            joined.insert(joined.end(), got[i].data.begin(), got[i].data.end());
        }
        EXPECT_EQ(joined, data);
        // The cursor is left on the first piece.
        EXPECT_EQ(FGETDBYTE(&h_, kStrKey) & 0x7F, 0);
        EXPECT_EQ(FGETRCVAL(&h_, kStrKey), rcval);
    }
    expect_sound();
}

TEST_P(InsertTest, LimitsOfKeysPiecesAndArguments) {
    Bytes k242 = CK("m", 241);
    Bytes k243 = CK("m", 242);
    ASSERT_EQ(k242.size(), 242u);
    const int room = 244 - 242;

    struct Case {
        const char* what;
        uint8_t keynum;
        Bytes key;
        int datalen;
        int16_t rc;
    };
    const Case cases[] = {
        {"243-byte key, no data", kCntKey, k243, 0, -2},
        {"243-byte key, data", kCntKey, k243, 10, -2},
        {"242-byte key", kCntKey, k242, 1, 0},
        {"128 pieces", kStrKey, S("p"), 128 * 242, 0},
        {"129 pieces", kStrKey, S("q"), 128 * 242 + 1, -2},
        {"128 pieces, longest key", kCntKey, CK("n", 241), 128 * room, 0},
        {"129 pieces, longest key", kCntKey, CK("o", 241), 128 * room + 1, -2},
        {"key number 0", 0, S("r"), 1, -2},
        {"key number 31", 31, S("r"), 1, -2},
        {"negative length", kStrKey, S("r"), -1, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes data(static_cast<size_t>(std::max(c.datalen, 0)), 'd');
        EXPECT_EQ(__CADD(&h_, c.keynum, c.key.data(), 1, data.data(),
                         static_cast<int16_t>(c.datalen), KR_ADD_DUP),
                  c.rc);
        EXPECT_EQ(h_.status, c.rc);
        std::vector<Stored> got = item(c.keynum, c.key, 1);
        if (c.rc != 0) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back().dbyte, static_cast<uint8_t>((got.size() - 1) | kLast));
        }
    }
    EXPECT_EQ(item(kCntKey, CK("n", 241), 1).size(), 128u);
    // Data promised but not given, or running off the end of memory.
    EXPECT_EQ(__CADD(&h_, kStrKey, S("s").data(), 1, nullptr, 5, KR_ADD_DUP), -2);
    EXPECT_EQ(__CADD(&h_, kStrKey, S("s").data(), 1, reinterpret_cast<void*>(UINTPTR_MAX - 4), 10,
                     KR_ADD_DUP),
              -2);
    // No key: the empty value, as a search takes it.
    EXPECT_EQ(__CADD(&h_, kStrKey, nullptr, 1, nullptr, 0, KR_ADD_DUP), 0);
    EXPECT_EQ(item(kStrKey, S(""), 1).size(), 1u);
    expect_sound();
}

TEST_P(InsertTest, MixedAddsAndReplacesMatchAModel) {
    std::mt19937 rng(GetParam() * 7919u);
    std::map<std::pair<std::string, int32_t>, Bytes> model;
    for (int op = 0; op < 1500; ++op) {
        std::string key = "key" + std::to_string(rng() % 300);
        int32_t rcval = static_cast<int32_t>(rng() % 3);
        size_t len = rng() % 4 == 0 ? rng() % 1200 : rng() % 120;
        Bytes data(len);
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        int16_t mode = rng() % 3 == 0 ? KR_ADD_SAVE : KR_ADD_DUP;
        bool present = model.count({key, rcval}) != 0;
        int16_t rc = add(kStrKey, S(key), rcval, data, mode);
        ASSERT_EQ(rc, mode == KR_ADD_DUP && present ? -1 : 0) << "op " << op;
        if (rc == 0) model[{key, rcval}] = data;
    }
    expect_sound();
    // Items in entry order, their pieces joined.
    std::map<std::pair<std::string, int32_t>, Bytes> stored;
    for (const Stored& s : entries()) {
        std::string key(s.key.begin(), s.key.end() - 1);
        Bytes& d = stored[{key, s.rcval}];
        d.insert(d.end(), s.data.begin(), s.data.end());
    }
    EXPECT_TRUE(stored == model);
}

// A level-1 node full of 250- and 253-byte entries takes a 253-byte
// separator after its first entry: halving at 503 would keep one entry and
// move 1009 bytes, more than a node holds.
TEST_P(InsertTest, AHalvedNodeNeverMovesMoreThanANodeHolds) {
    auto leaf_of = [](const Bytes& key) { return Leaf{{Item{kCntKey, key, 0, kLast, {}}}}; };
    std::vector<Leaf> leaves = {
        leaf_of(CK("b", 238)),
        Leaf{{Item{kCntKey, CK("c1", 241), 0, kLast, {}}, Item{kCntKey, CK("c3", 241), 0, kLast, {}},
                  Item{kCntKey, CK("c5", 241), 0, kLast, {}}}},
        leaf_of(CK("d", 241)),
        leaf_of(CK("e", 238)),
        leaf_of(C("f")),
        leaf_of(C("g")),
        leaf_of(C("h")),
        leaf_of(C("i")),
    };
    BuildOptions opt;
    opt.fanout = 4;
    TreeShape shape = build(leaves, opt);
    ASSERT_EQ(h_.levels, 3);
    NODEBUF parent = node(shape.levels[1][0]);
    ASSERT_EQ(parent.image.freebytes, 0);
    ASSERT_NE(parent.image.rightnde, -1);

    ASSERT_EQ(add(kCntKey, CK("c2", 241), 0, {}), 0);
    ASSERT_EQ(add(kCntKey, CK("c4", 241), 0, {}), 0);  // splits the leaf, then its parent
    expect_sound();
    EXPECT_EQ(item(kCntKey, CK("c4", 241), 0).size(), 1u);
    EXPECT_EQ(entries().size(), 12u);
}

TEST_P(InsertTest, FindSplitKeepsWhatEndsBeforeTheThreshold) {
    struct Case {
        const char* what;
        int32_t rightnde;
        std::vector<int> sizes;  // interior entry sizes
        int kept;
    };
    const Case cases[] = {
        {"rightmost: everything ending before 1006", -1, {250, 250, 250, 250, 20}, 4},
        {"inner node: halved at 503", 9, {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, 5},
        {"inner node: the entry ending at 503 moves", 9, {250, 253, 200, 200, 200}, 1},
        {"inner node: 1009 bytes would not fit the new node", 9, {250, 253, 253, 250, 253}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NODEBUF b{};
        CRTNWRT(&b);
        b.image.level = 1;
        b.image.rightnde = c.rightnde;
        int off = 0;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            Bytes from = leaf_entry_bytes(&h_, {kCntKey, CK(std::string(1, static_cast<char>('a' + i)),
                                                          static_cast<size_t>(c.sizes[i] - 12)),
                                                0, kLast, {}});
            Bytes e = interior_entry_bytes(&h_, from, static_cast<int32_t>(i + 100));
            ASSERT_EQ(static_cast<int>(e.size()), c.sizes[i]);
            std::memcpy(reinterpret_cast<uint8_t*>(&b) + nol::kNodeEntries + off, e.data(), e.size());
            off += static_cast<int>(e.size());
            ++b.image.nentries;
        }
        b.image.freebytes = static_cast<int16_t>(KR_ENTRYAREA - off);

        int16_t kept = -1;
        ASSERT_NE(FINDSPLT(&h_, &b, &kept), nullptr);
        EXPECT_EQ(kept, c.kept);
        NODEBUF fresh{};
        uint8_t* split = CREATNAB(&h_, &b, &fresh);
        ASSERT_NE(split, nullptr);
        EXPECT_EQ(b.image.nentries, c.kept);
        EXPECT_EQ(fresh.image.nentries, static_cast<int>(c.sizes.size()) - c.kept);
        EXPECT_GE(fresh.image.freebytes, 0);
        EXPECT_EQ(b.image.freebytes + fresh.image.freebytes, 2 * KR_ENTRYAREA - off);
        EXPECT_EQ(fresh.image.leftmost, 100 + c.kept - 1);  // the split entry's child
        EXPECT_EQ(fresh.image.level, 1);
        // Nothing is left behind the kept entries.
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&b);
        for (int i = nol::kNodeEntries + KR_ENTRYAREA - b.image.freebytes; i < nol::kScanLimit; ++i)
            ASSERT_EQ(bytes[i], 0) << "offset " << i;
    }
}

TEST_P(InsertTest, NewNodesComeFromTheFreeListFirst) {
    // Slots 1 and 2 exist in a new file; make them a free list 2 -> 1.
    h_.nextnde = 3;
    for (int32_t n : {1, 2}) {
        NODEBUF b{};
        CRTNWRT(&b);
        ASSERT_EQ(SETHFREE(&h_, &b, n), 0);
        EXPECT_EQ(h_.freenode, n);
        EXPECT_EQ(b.image.level, -1);
        EXPECT_EQ(b.image.leftmost, -1);
        EXPECT_EQ(b.image.leftnde, -1);
        ASSERT_EQ(NODEWRTE(&h_, &b, n), 0);
    }
    EXPECT_EQ(node(2).image.rightnde, 1);
    NODEBUF unused{};
    EXPECT_EQ(SETHFREE(&h_, &unused, 3), -2);  // not a node of the file yet
    EXPECT_EQ(h_.freenode, 2);

    append(0, 11);  // one leaf split and a new root
    EXPECT_EQ(node(0).image.rightnde, 2);
    EXPECT_EQ(h_.rootnde, 1);
    EXPECT_EQ(h_.freenode, -1);
    EXPECT_EQ(h_.nextnde, 3);
    expect_sound();
    append(11, 21);  // the list is used up: the end of the tree again
    EXPECT_EQ(h_.nextnde, 4);
    expect_sound();

    // Only slots that exist are handed out.
    const int32_t next = h_.nextnde;
    h_.nextnde = h_.nodecount;
    EXPECT_EQ(GTNWNDE(&h_), -1);
    EXPECT_EQ(h_.nextnde, h_.nodecount);
    h_.nextnde = next;
}

TEST_P(InsertTest, ADamagedFreeListStopsTheAddBeforeTheTreeChanges) {
    struct Case {
        const char* what;
        std::vector<std::pair<int32_t, int32_t>> free;  // node, its rightnde
        int32_t head;
        bool head_in_use;
    };
    const Case cases[] = {
        {"head is a node of the tree", {}, 0, true},
        {"head beyond the used nodes", {}, 7, false},
        {"a free node names itself", {{1, 1}}, 1, false},
        {"a free node names one beyond the used nodes", {{1, 9}}, 1, false},
        {"two free nodes name each other", {{1, 2}, {2, 1}}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(MCLOSE(&h_), 0);
        KRUNLINK(file_.c_str());
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', static_cast<int16_t>(GetParam()), kTestKeys), 0);
        append(0, 10);  // the root leaf is full
        h_.nextnde = 3;
        for (auto [n, next] : c.free) {
            NODEBUF b{};
            CRTNWRT(&b);
            b.image.level = -1;
            b.image.leftmost = -1;
            b.image.leftnde = -1;
            b.image.rightnde = next;
            ASSERT_EQ(NODEWRTE(&h_, &b, n), 0);
        }
        h_.freenode = c.head;
        std::vector<Stored> before = entries();

        EXPECT_EQ(add(kStrKey, K(10), 10, fill(88, 1)), KR_FREELIST);
        EXPECT_EQ(h_.levels, 1);
        EXPECT_EQ(h_.rootnde, 0);
        EXPECT_EQ(h_.freenode, c.head);
        EXPECT_EQ(entries().size(), before.size());
        EXPECT_TRUE(item(kStrKey, K(10), 10).empty());
        // The search sees the file, not the image the add gave up on.
        h_.reqkeynum = kStrKey;
        Bytes key = K(10);
        h_.reqkey = key.data();
        h_.reqrcval = 10;
        h_.reqdbyte = 0;
        EXPECT_NE(FINDKEY(&h_), 0);
        h_.freenode = -1;  // let the close write a sound header
    }
}

TEST_P(InsertTest, AFullDiskLeavesNoPartOfTheItem) {
    // The engine's own handling of a full disk: a journal would need room
    // of its own beside the file.
    ASSERT_EQ(CSETJRNL(&h_, 0), 0);
    append(0, 200);
    ASSERT_EQ(EXTENDFILE(&h_), 0);  // slots for one more split cascade, no more
    std::vector<Stored> before = entries();
    const int32_t used = h_.nextnde;
    nol::os::seam::set_disk_limit(file_size());

    // 128 pieces split leaf after leaf until a split cannot grow the file.
    const Bytes key = K(50, "k%03d+");
    const Bytes big(128 * 238, 'z');
    EXPECT_EQ(add(kStrKey, key, 0, big), KR_DISKFULL);
    EXPECT_EQ(h_.nextnde, used) << "the nodes the pieces took are unused again";
    EXPECT_TRUE(item(kStrKey, key, 0).empty());
    std::vector<Stored> after = entries();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].key, before[i].key);
    expect_sound();

    // The slots the file grew by stay: an entry that needs a split finds one.
    EXPECT_EQ(add(kStrKey, K(900), 900, fill(88, 2)), 0);
    EXPECT_EQ(entries().size(), before.size() + 1);
    expect_sound();

    nol::os::seam::set_disk_limit(-1);
    EXPECT_EQ(add(kStrKey, key, 0, big), 0);
    EXPECT_EQ(item(kStrKey, key, 0).size(), 128u);
    expect_sound();
}

// Removing the old item first and then running out of node slots at the
// second piece's split would lose it.
TEST_P(InsertTest, AReplaceThatCannotFitKeepsTheOldItem) {
    append(0, 10);
    nol::os::seam::set_disk_limit(file_size());
    const Bytes fresh(700, 'n');  // three pieces
    EXPECT_EQ(add(kStrKey, K(5), 5, fresh, KR_ADD_CHANGE), KR_DISKFULL);
    std::vector<Stored> got = item(kStrKey, K(5), 5);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, fill(88, 5));
    EXPECT_EQ(entries().size(), 10u);
    expect_sound();

    nol::os::seam::set_disk_limit(-1);
    EXPECT_EQ(add(kStrKey, K(5), 5, fresh, KR_ADD_CHANGE), 0);
    EXPECT_EQ(item(kStrKey, K(5), 5).size(), 3u);
    expect_sound();
}

// The cascade's slots were reserved at the leaf: an upper level that
// cannot grow the file further must not end the item after its first piece.
TEST_P(InsertTest, AnUpperLevelThatCannotGrowTheFileDoesNotCutTheItem) {
    ASSERT_EQ(CSETJRNL(&h_, 0), 0);  // as above
    build_full_root();
    ASSERT_EQ(h_.levels, 2);
    ASSERT_EQ(h_.nodecount - h_.nextnde, h_.levels + 1);  // exactly one cascade's slots
    nol::os::seam::set_disk_limit(file_size());

    // Piece 0 splits the leaf and the root; piece 1 fits.
    Bytes data(243, 'p');
    ASSERT_EQ(add(kCntKey, C("a"), 0, data), 0);
    std::vector<Stored> got = item(kCntKey, C("a"), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].dbyte, 129);
    EXPECT_EQ(h_.levels, 3);
    expect_sound();
}

// The leaf split could take the first free node, the root split not the
// second: the list is checked before the first split.
TEST_P(InsertTest, AFreeListDamagedFurtherOnStopsTheCascadeBeforeItStarts) {
    build_full_root();
    const int32_t spare = h_.nextnde;
    h_.nextnde = spare + 1;
    NODEBUF b{};
    CRTNWRT(&b);
    ASSERT_EQ(SETHFREE(&h_, &b, spare), 0);
    b.image.rightnde = 0;  // a leaf of the tree
    ASSERT_EQ(NODEWRTE(&h_, &b, spare), 0);

    EXPECT_EQ(add(kCntKey, C("a"), 0, Bytes(240, 'p')), KR_FREELIST);  // splits leaf and root
    EXPECT_EQ(h_.freenode, spare);
    EXPECT_EQ(h_.levels, 2);
    EXPECT_EQ(entries().size(), 7u);
    h_.freenode = -1;
    expect_sound();
}

// A split that fails after the leaf image took the entry must not leave
// the search buffer passing that image off as the stored node.
TEST_P(InsertTest, AFailedSplitLeavesNoPhantomEntry) {
    append(0, 10);
    ASSERT_EQ(h_.nodecount - h_.nextnde, h_.levels + 1);  // no growth: the header write comes first
    nol::os::seam::fail_nth(Op::Write, 1);
    EXPECT_EQ(add(kStrKey, K(10), 10, fill(88, 1)), KR_WRITEFAIL);
    nol::os::seam::reset();
    auto find = [&](int i) {
        Bytes key = K(i);
        h_.reqkeynum = kStrKey;
        h_.reqkey = key.data();
        h_.reqrcval = i;
        h_.reqdbyte = 0;
        return FINDKEY(&h_);
    };
    EXPECT_NE(find(10), 0);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(find(i), 0) << i;
    EXPECT_EQ(h_.nextnde, 1);
    expect_sound();
}

// The path can name a node left of the real parent; the separator must
// still go to the node that holds the child.
TEST_P(InsertTest, TheSeparatorGoesToTheNodeThatHoldsTheChild) {
    auto leaf = [](char c) {  // four entries of 249 bytes
        std::vector<Item> items;
        for (char i = '1'; i <= '4'; ++i)
            items.push_back({kStrKey, S(std::string{c, i}), 0, kLast, Bytes(240, 'x')});
        return Leaf{items};
    };
    BuildOptions opt;
    opt.fanout = 2;
    TreeShape shape = build({leaf('a'), leaf('b'), leaf('c'), leaf('d')}, opt);
    ASSERT_EQ(h_.levels, 3);
    const int32_t left = shape.levels[1][0], right = shape.levels[1][1];
    const int32_t target = shape.leaf(2);  // the right node's leftmost
    ASSERT_EQ(node(right).image.leftmost, target);

    Bytes key = S("c25");
    h_.reqkeynum = kStrKey;
    uint8_t* pos = TREESRCH(&h_, kStrKey, key.data(), 0, 0);
    ASSERT_NE(pos, nullptr);
    ASSERT_EQ(FGETNDENUM(&h_, kStrKey), target);
    h_.path[1] = left;  // stale: the left node's link entry also names the leaf
    uint8_t entry[300];
    Bytes data(200, 'z');
    BLDLKEY(&h_, entry, kStrKey, key.data(), 0, kLast, data.data(), 200, h_.byteorder);
    ASSERT_EQ(INSRTKEY(entry, &nol::g_srchbuf, pos, target, &h_, FGETKEYNUM(&h_, kStrKey)), 0);
    expect_sound();
    EXPECT_EQ(node(left).image.nentries, 2);
    EXPECT_EQ(node(right).image.nentries, 2);
}

TEST_P(InsertTest, AllocationReachesTheDiskHeaderAtOnceInModesOneToThree) {
    for (int16_t mode : {0, 3}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(MCLOSE(&h_), 0);
        KRUNLINK(file_.c_str());
        ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', static_cast<int16_t>(GetParam()), kTestKeys), 0);
        auto [root0, levels0, next0] = disk_header();
        h_.filemode = mode;
        append(0, 11);
        auto [root, levels, next] = disk_header();
        if (mode == 3) {
            EXPECT_EQ(root, h_.rootnde);
            EXPECT_EQ(levels, h_.levels);
            EXPECT_EQ(next, h_.nextnde);
        } else {
            EXPECT_EQ(std::make_tuple(root, levels, next), std::make_tuple(root0, levels0, next0));
            EXPECT_EQ(h_.hdrdirty, 1);
        }
    }
}

TEST_P(InsertTest, NoSplitBeyondTheLevelsThePathHolds) {
    append(0, 10);
    h_.levels = 20;
    EXPECT_EQ(add(kStrKey, K(10), 10, fill(88, 1)), KR_WRITEFAIL);
    h_.levels = 1;
    EXPECT_EQ(entries().size(), 10u);
    expect_sound();
}

TEST_P(InsertTest, AddataKeepsToTheUsedEntryArea) {
    NODEBUF b = node_with(0, 0, {leaf_entry_bytes(&h_, {kStrKey, S("a"), 0, kLast, Bytes(100, 1)})});
    const NODEBUF before = b;
    Bytes e = leaf_entry_bytes(&h_, {kStrKey, S("b"), 0, kLast, {}});
    uint8_t* start = reinterpret_cast<uint8_t*>(&b) + nol::kNodeEntries;
    ADDATA(e.data(), &b, start + 200);  // past the end of the entries
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0);
    b.image.freebytes = -300;  // damaged: the move would run off the buffer
    ADDATA(e.data(), &b, start);
    EXPECT_EQ(b.image.nentries, 1);
    b.image.freebytes = before.image.freebytes;
    ADDATA(e.data(), &b, start + 109);  // at the end
    EXPECT_EQ(b.image.nentries, 2);
    EXPECT_EQ(b.image.freebytes, before.image.freebytes - static_cast<int>(e.size()));
    EXPECT_EQ(std::memcmp(start + 109, e.data(), e.size()), 0);
}

TEST_P(InsertTest, RefusedWithoutChangingAnything) {
    EXPECT_EQ(___CADD(nullptr, KR_ADD_DUP), -3);
    IDXFILE closed{};
    EXPECT_EQ(__CADD(&closed, kStrKey, S("a").data(), 0, nullptr, 0, KR_ADD_DUP), -3);
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 1, kTestKeys), 0);
    h_.status = 77;
    EXPECT_EQ(add(kStrKey, S("a"), 0, {}), -33);
    EXPECT_EQ(h_.status, 77);
}

}  // namespace
