// Tree search: the statuses and the position found, the descent through
// right siblings, the shortcut past the end of the tree, search modes,
// empty leaves, and damaged trees.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <algorithm>
#include <cstdio>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "btree/keys.h"
#include "btree/node.h"
#include "btree/search_shortcuts.h"
#include "storage/nodecache.h"
#include "tree_builder.h"

namespace {

using namespace btree_test;

Item str(const std::string& k, int32_t rc, uint8_t d = kLast) {
    return {kStrKey, S(k), rc, d, Bytes{'#', static_cast<uint8_t>(k.empty() ? '-' : k[0])}};
}
Item lng(int32_t k, int32_t rc) { return {kLongKey, I32(k), rc, kLast, Bytes{'L'}}; }

// Four levels over five leaves; key number 1 holds duplicates of f.
const std::vector<Leaf> kLeaves = {
    {str("b", 1), str("d", 1)},
    {str("f", 5), str("f", 9)},
    {str("h", 1), str("k", 1)},
    {lng(10, 1), lng(20, 1)},
    {lng(30, 1)},
};

class Search : public TreeTest {
protected:
    TreeShape build_default() { return build(kLeaves, {.fanout = 2}); }
};

struct StatusCase {
    const char* name;
    uint8_t keynum;
    Bytes key;
    int32_t rcval;
    int16_t dbyte;
    int16_t status;
    std::optional<Item> found;  // none: the current entry is empty
    int16_t indx;               // key number the position rests on
};

TEST_P(Search, StatusAndPositionOfEveryKindOfTarget) {
    TreeShape t = build_default();
    ASSERT_EQ(h_.levels, 4);
    const StatusCase cases[] = {
        {"exact, equal to a separator", kStrKey, S("d"), 1, 0, 0, str("d", 1), kStrKey},
        {"exact long", kLongKey, I32(30), 1, 0, 0, lng(30, 1), kLongKey},
        {"same key, smaller record value", kStrKey, S("f"), 0, 0, 1, str("f", 5), kStrKey},
        {"same key, between duplicates", kStrKey, S("f"), 7, 0, 1, str("f", 9), kStrKey},
        {"later piece of the last duplicate", kStrKey, S("f"), 9, 1, 2, str("h", 1), kStrKey},
        {"between keys across a leaf end", kStrKey, S("e"), 0, 0, 2, str("f", 5), kStrKey},
        {"before everything", kStrKey, S("a"), 0, 0, 2, str("b", 1), kStrKey},
        {"past the key number", kStrKey, S("z"), 0, 0, 2, lng(10, 1), kLongKey},
        {"between longs", kLongKey, I32(25), 0, 0, 2, lng(30, 1), kLongKey},
        {"past the last entry", kLongKey, I32(31), 0, 0, -1, std::nullopt, kLongKey + 1},
        {"key number without entries", kCntKey, C("x"), 0, 0, -1, std::nullopt, kCntKey + 1},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find(&h_, c.keynum, c.key, c.rcval, c.dbyte), c.status);
        EXPECT_EQ(h_.status, c.status);
        EXPECT_EQ(FGETINDX(&h_, c.keynum), c.indx);
        EXPECT_EQ(FGETDELFLAG(&h_, c.keynum), 0);
        if (c.found) {
            EXPECT_TRUE(is_current(&h_, *c.found));
            // The cursor names the entry made current.
            EXPECT_EQ(KRCURKEY(&h_), 0);
            EXPECT_TRUE(is_current(&h_, *c.found));
        } else {
            EXPECT_TRUE(is_empty_current(&h_));
            EXPECT_EQ(h_.reqkey, h_.curkeybuf);
            EXPECT_EQ(FGETNDENUM(&h_, c.keynum), t.leaf(4)) << "rests at the end of the last leaf";
        }
    }
}

// A parent that does not know its child level's right node yet (the
// separator is missing) sends every target to the left node, which hands
// the greater ones on to its right sibling.
TEST_P(Search, DescentMovesToRightSiblings) {
    const std::vector<Item> items = {str("b", 1), str("c", 1), str("e", 1), str("f", 1),
                                     str("h", 1), str("i", 1), str("k", 1), str("m", 1)};
    TreeShape t = build({{items[0], items[1]}, {items[2], items[3]}, {items[4], items[5]},
                         {items[6], items[7]}},
                        {.fanout = 2});
    ASSERT_EQ(t.levels.size(), 3u);
    const int32_t left = t.levels[1][0], right = t.levels[1][1];
    patch_node(&h_, t.root, [](NODEIMAGE& img) {
        std::memset(img.entries, 0, sizeof img.entries);
        img.nentries = 0;
        img.freebytes = KR_ENTRYAREA;
    });
    for (const Item& it : items) {
        SCOPED_TRACE(reinterpret_cast<const char*>(it.key.data()));
        EXPECT_EQ(find(&h_, kStrKey, it.key, it.rcval), 0);
        EXPECT_TRUE(is_current(&h_, it));
    }
    EXPECT_EQ(h_.path[1], left) << "the path keeps the node where the level was entered";

    ASSERT_EQ(NODEREAD(&h_, &nol::g_srchbuf, left), 0);
    Bytes k = S("l");
    EXPECT_EQ(SCANIPTR(&nol::g_srchbuf, kStrKey, k.data(), 0, 0, &h_), t.leaf(3));
    EXPECT_EQ(nol::g_srchbuf.ownernde, right);
}

struct FastCase {
    const char* name;
    std::function<void(IDXFILE&, const TreeShape&)> prepare;
    uint8_t keynum;
    Bytes key;
    int32_t rcval;
    bool fast;
    int16_t status;
};

// The shortcut leaves the path alone; a descent rewrites it. A sentinel
// in path[1] tells which one ran.
TEST_P(Search, ShortcutOnlyForTargetsPastTheRightmostLeaf) {
    TreeShape t = build_default();
    auto nothing = [](IDXFILE&, const TreeShape&) {};
    const FastCase cases[] = {
        {"greater long", nothing, kLongKey, I32(100), 0, true, -1},
        {"same key, greater record value", nothing, kLongKey, I32(30), 2, true, -1},
        {"smaller target", nothing, kLongKey, I32(25), 0, false, 2},
        {"equal to the last entry", nothing, kLongKey, I32(30), 1, false, 0},
        {"another key number", nothing, kCntKey, C("a"), 0, false, -1},
        {"search buffer holds the root",
         [](IDXFILE& h, const TreeShape& s) { ASSERT_EQ(NODEREAD(&h, &nol::g_srchbuf, s.root), 0); },
         kLongKey, I32(100), 0, false, -1},
        {"path no longer trusted", [](IDXFILE& h, const TreeShape&) { h.pathkey = -1; }, kLongKey,
         I32(100), 0, false, -1},
    };
    constexpr int32_t kSentinel = 123456;
    for (const FastCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(find(&h_, kLongKey, I32(99)), -1);
        ASSERT_EQ(nol::g_srchbuf.ownernde, t.leaf(4));
        h_.path[1] = kSentinel;
        c.prepare(h_, t);
        EXPECT_EQ(find(&h_, c.keynum, c.key, c.rcval), c.status);
        EXPECT_EQ(h_.path[1] == kSentinel, c.fast);
        EXPECT_EQ(FGETNDENUM(&h_, c.keynum), t.leaf(4));
    }
}

TEST_P(Search, SearchModesLandAtTheEdgesOfAKeyNumber) {
    build_default();
    struct Case {
        uint8_t keynum;
        int16_t mode;
        int16_t status;
        std::optional<Item> found;
        std::optional<Item> before;  // what a step back from there reaches
    };
    const Case cases[] = {
        {kStrKey, -1, 2, str("b", 1), std::nullopt},
        {kStrKey, 1, 2, lng(10, 1), str("k", 1)},
        {kLongKey, -1, 2, lng(10, 1), str("k", 1)},
        {kLongKey, 1, -1, std::nullopt, lng(30, 1)},
        {kCntKey, -1, -1, std::nullopt, lng(30, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "key number " << int{c.keynum} << " mode " << c.mode);
        h_.srchmode = c.mode;
        Bytes zero(241, 0);
        EXPECT_EQ(find(&h_, c.keynum, zero, 0), c.status);
        h_.srchmode = 0;
        if (c.found) {
            EXPECT_TRUE(is_current(&h_, *c.found));
        } else {
            EXPECT_TRUE(is_empty_current(&h_));
        }
        if (c.before) {
            EXPECT_EQ(PREVKEY(&h_), 0);
            Item want = *c.before;
            EXPECT_TRUE(is_current(&h_, want));
        }
    }
}

TEST_P(Search, EmptyTreeAndEmptyLeaves) {
    EXPECT_EQ(find(&h_, kStrKey, S("a")), -1);
    EXPECT_TRUE(is_empty_current(&h_));
    EXPECT_EQ(FGETINDX(&h_, kStrKey), kStrKey + 1);
    EXPECT_EQ(FGETNDENUM(&h_, kStrKey), h_.rootnde);

    TreeShape t = build({{str("b", 1)}, Leaf::empty(str("d", 1)), {str("f", 1)},
                         Leaf::empty(str("h", 1))},
                        {.fanout = 2});
    EXPECT_EQ(find(&h_, kStrKey, S("c")), 2) << "routed to the empty leaf, answered by the next";
    EXPECT_TRUE(is_current(&h_, str("f", 1)));
    EXPECT_EQ(FGETNDENUM(&h_, kStrKey), t.leaf(2));
    EXPECT_EQ(FGETKEYNUM(&h_, kStrKey), 0);

    EXPECT_EQ(find(&h_, kStrKey, S("g")), -1) << "routed to the empty last leaf";
    EXPECT_TRUE(is_empty_current(&h_));
    EXPECT_EQ(FGETINDX(&h_, kStrKey), kStrKey + 1);
    EXPECT_EQ(FGETNDENUM(&h_, kStrKey), t.leaf(3));
}

// Makes the key of entry i run on to the end of its entry, without a NUL.
void unterminate_key(NODEIMAGE& img, int i) {
    uint8_t* e = nol::entry_at(&img, i);
    std::memset(e + nol::kEntKey, 'x', e[0] + 1u - nol::kEntKey);
}

struct DamageCase {
    const char* name;
    std::function<void(IDXFILE&, const TreeShape&)> damage;
    const char* target;
};

TEST_P(Search, DamagedTreesFailInBoundedTime) {
    const std::vector<Leaf> leaves = {{str("b", 1), str("c", 1)},
                                          {str("e", 1), str("f", 1)},
                                          {str("h", 1), str("i", 1)},
                                          {str("k", 1), str("m", 1)}};
    auto node = [](int32_t n, std::function<void(NODEIMAGE&)> fn) {
        return [n, fn](IDXFILE& h, const TreeShape&) { patch_node(&h, n, fn); };
    };
    // Node numbers as build_tree hands them out: leaves 0..3, the two
    // level-1 nodes 4 and 5, the root 6.
    constexpr int32_t kLeft = 4, kRight = 5, kRoot = 6;
    auto drop_root_separator = [](NODEIMAGE& img) {
        std::memset(img.entries, 0, sizeof img.entries);
        img.nentries = 0;
        img.freebytes = KR_ENTRYAREA;
    };
    auto both = [](std::function<void(IDXFILE&, const TreeShape&)> a,
                   std::function<void(IDXFILE&, const TreeShape&)> b) {
        return [a, b](IDXFILE& h, const TreeShape& t) {
            a(h, t);
            b(h, t);
        };
    };
    const DamageCase cases[] = {
        {"root level beyond the path", node(kRoot, [](NODEIMAGE& i) { i.level = 25; }), "b"},
        {"root level differs from the tree height", node(kRoot, [](NODEIMAGE& i) { i.level = 1; }), "b"},
        {"root is a free node", node(kRoot, [](NODEIMAGE& i) { i.level = -1; }), "b"},
        {"child beyond the file", [](IDXFILE& h, const TreeShape&) {
             int32_t past = h.nodecount + 3;
             patch_node(&h, kLeft, [past](NODEIMAGE& i) { i.leftmost = past; });
         }, "b"},
        {"negative child", node(kLeft, [](NODEIMAGE& i) { i.leftmost = -5; }), "b"},
        {"child on the same level", node(kLeft, [](NODEIMAGE& i) { i.leftmost = kRight; }), "b"},
        {"right siblings loop",
         both(node(kRoot, drop_root_separator), node(kRight, [](NODEIMAGE& i) { i.rightnde = kLeft; })), "z"},
        {"right sibling beyond the file",
         both(node(kRoot, drop_root_separator), [](IDXFILE& h, const TreeShape&) {
             int32_t past = h.nodecount;
             patch_node(&h, kLeft, [past](NODEIMAGE& i) { i.rightnde = past; });
         }), "k"},
        {"right sibling on another level",
         both(node(kRoot, drop_root_separator), node(kLeft, [](NODEIMAGE& i) { i.rightnde = 3; })), "k"},
        {"leaf claims 144 entries", node(0, [](NODEIMAGE& i) { i.nentries = 144; }), "b"},
        {"interior node claims 144 entries", node(kLeft, [](NODEIMAGE& i) { i.nentries = 144; }), "b"},
        {"negative entry count", node(0, [](NODEIMAGE& i) { i.nentries = -1; }), "b"},
        {"leaf claims an entry more than it has", node(0, [](NODEIMAGE& i) { i.nentries = 3; }), "b"},
        {"leaf claims an entry less than it has", node(0, [](NODEIMAGE& i) { i.nentries = 1; }), "b"},
        {"entry chain runs off the buffer", node(0, [](NODEIMAGE& i) {
             std::memset(i.entries, 0xFF, sizeof i.entries);
             i.nentries = 6;
         }), "b"},
        {"leaf key runs past its entry", node(0, [](NODEIMAGE& i) { unterminate_key(i, 0); }), "b"},
        {"interior key runs past its entry", node(kLeft, [](NODEIMAGE& i) { unterminate_key(i, 0); }), "e"},
    };
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.name);
        TreeShape t = build(leaves, {.fanout = 2});
        ASSERT_EQ(t.levels[1], (std::vector<int32_t>{kLeft, kRight}));
        ASSERT_EQ(t.root, kRoot);
        c.damage(h_, t);
        Bytes key = S(c.target);
        EXPECT_EQ(TREESRCH(&h_, kStrKey, key.data(), 0, 0), nullptr);
        EXPECT_EQ(h_.pathkey, -1);
        EXPECT_EQ(find(&h_, kStrKey, key), KR_DAMAGED);
        EXPECT_EQ(h_.status, KR_DAMAGED);
    }

    // A target past the end of its leaf is answered by the next leaf's
    // first entry, whose key must lie inside it too.
    TreeShape t = build({{str("b", 1)}, Leaf::empty(str("d", 1)), {str("f", 1)}}, {.fanout = 2});
    patch_node(&h_, t.leaf(2), [](NODEIMAGE& i) { unterminate_key(i, 0); });
    EXPECT_EQ(find(&h_, kStrKey, S("c")), KR_DAMAGED);
}

// The node scans test a string key against an entry in one pass (the
// order, and the entry's NUL looked for inside it): they must order and
// judge every entry as the plain entry test does, across prefixes, eight-
// byte edges, entries that end with their key (interior, or a leaf without
// data) and keys without their NUL.
TEST_P(Search, StringScansOrderAsTheEntryTest) {
    std::vector<std::string> keys = {"",         "1",         "12",        "12345",
                                     "123456",   "1234567",   "12345678",  "123456780", "123456789",
                                     "12345679", "1234567890123456",       "12345678901234567",
                                     "2",        "xxxxxxxxxxxxxxxxxxxxxxxx"};
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> targets = keys;
    targets.insert(targets.end(), {"0", "1234", "1234560", "1234568", "12345678x",
                                   "123456789012345", "3", "xx"});
    // Leaf entries with datalen data bytes; interior ones (datalen < 0)
    // with child i + 100.
    auto node_of = [this](const std::vector<std::string>& ks, int datalen) {
        NODEBUF nb{};
        uint8_t* p = nb.image.entries;
        for (size_t i = 0; i < ks.size(); ++i) {
            const uint8_t data[3] = {'#', 'd', 'e'};
            uint8_t leaf[300];
            BLDLKEY(&h_, datalen < 0 ? leaf : p, kStrKey, ks[i].c_str(), 5, 0, data,
                    static_cast<int16_t>(std::max(datalen, 0)), h_.byteorder);
            if (datalen < 0) BLDIKEY(&h_, leaf, static_cast<int32_t>(i + 100), p, h_.byteorder);
            p += p[0] + 1;
        }
        nb.image.level = datalen < 0 ? 1 : 0;
        nb.image.leftmost = datalen < 0 ? 99 : -1;
        nb.image.rightnde = -1;
        nb.image.nentries = static_cast<int16_t>(ks.size());
        nb.image.freebytes = static_cast<int16_t>(KR_ENTRYAREA - (p - nb.image.entries));
        return nb;
    };
    for (int datalen : {-1, 0, 1, 3}) {
        NODEBUF all = node_of(keys, datalen);
        for (const std::string& t : targets)
            for (int32_t rc : {0, 5, 9}) {
                SCOPED_TRACE(t + " " + std::to_string(rc) + " data " + std::to_string(datalen));
                int want = 0;
                while (want < all.image.nentries &&
                       KRKEYTEST(&h_, nol::entry_at(&all.image, want), kStrKey, t.c_str(), rc,
                                 0) < 0)
                    ++want;
                if (datalen < 0) {
                    // The first entry not less decides; its left neighbour
                    // gives the child.
                    EXPECT_EQ(SCANIPTR(&all, kStrKey, t.c_str(), rc, 0, &h_), want + 99);
                } else {
                    int16_t idx = -1;
                    ASSERT_NE(SCANLNDE(&all, kStrKey, t.c_str(), rc, 0, &idx, &h_), nullptr);
                    EXPECT_EQ(idx, want);
                    // One entry at a time: the same lastcmp and lastkeycmp.
                    NODEBUF one = node_of({keys[std::min<size_t>(want, keys.size() - 1)]}, datalen);
                    const int r =
                        KRKEYTEST(&h_, nol::entry_at(&one.image, 0), kStrKey, t.c_str(), rc, 0);
                    const int16_t cmp = h_.lastcmp, keycmp = h_.lastkeycmp;
                    ASSERT_NE(SCANLNDE(&one, kStrKey, t.c_str(), rc, 0, &idx, &h_), nullptr);
                    EXPECT_EQ(idx, r >= 0 ? 0 : 1);
                    if (r >= 0) {
                        EXPECT_EQ(h_.lastcmp, cmp);
                        EXPECT_EQ(h_.lastkeycmp, keycmp);
                    }
                }
                // Without its NUL the entry's key is damaged, whatever the
                // target.
                for (const std::string& k : {keys[1], keys[3], keys[4], keys[6], keys[10], keys.back()}) {
                    NODEBUF bad = node_of({k}, datalen);
                    uint8_t* e = nol::entry_at(&bad.image, 0);
                    std::memset(e + nol::kEntKey, 'x',
                                e[0] + 1u - nol::kEntKey - (datalen < 0 ? nol::kChildLen : 0));
                    int16_t idx = -1;
                    if (datalen < 0) {
                        EXPECT_EQ(SCANIPTR(&bad, kStrKey, t.c_str(), rc, 0, &h_), -1) << k;
                    } else {
                        EXPECT_EQ(SCANLNDE(&bad, kStrKey, t.c_str(), rc, 0, &idx, &h_), nullptr)
                            << k;
                    }
                }
            }
    }
}

// Interior nodes in the cache answer string and counted targets from
// their kept tables (the eight bytes after the prefix the node's keys
// share); a node in the search buffer and a leaf test each entry in one
// pass. Every way must take the entry the plain entry test takes, with its
// lastcmp and lastkeycmp, and judge a key that runs past its entry as
// damage: over lengths 0 to 9, eight-byte edges, bytes 0x00 and 0xFF,
// duplicates, keys of two types in one node, and targets that do not
// hold the shared prefix.
TEST_P(Search, BytewiseKeysChooseAsTheEntryTest) {
    using namespace std::string_literals;
    const std::string pre = "/srv/archive/2026/volume-07/";  // 28 bytes
    const std::string a63(63, 'A');
    auto items = [](uint8_t keynum, const std::vector<Bytes>& keys) {
        std::vector<Item> out;
        for (const Bytes& k : keys) out.push_back({keynum, k, 5, kLast, Bytes{'d'}});
        return out;
    };
    auto with_dups = [](std::vector<Item> v, size_t i) {
        for (int32_t rc : {1, 9}) v.push_back({v[i].keynum, v[i].key, rc, kLast, Bytes{'d'}});
        return v;
    };
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<std::pair<uint8_t, Bytes>> targets;  // besides the items' keys
    };
    const std::vector<Case> cases = {
        {"counted edges",
         with_dups(items(kCntKey, {C(""), C("\0"s), C("\0\0"s), C("\x01"), C("1234567"),
                                   C("1234567\0"s), C("1234567\xff"s), C("12345678"),
                                   C("12345678\0"s), C("12345678\xff"s), C("123456789"),
                                   C("12345679"), C("\xff"), C(std::string(9, '\xff'))}),
                   7),
         {{kCntKey, C("0")}, {kCntKey, C("12345678\0\0"s)}, {kCntKey, C("1234567\xfe"s)},
          {kCntKey, C(std::string(8, '\xff'))}, {kCntKey, C(std::string(20, '\xff'))}}},
        {"counted under a shared prefix",
         with_dups(items(kCntKey, {C(pre), C(pre + "\0"s), C(pre + "a"), C(pre + "abcdefgh"),
                                   C(pre + "abcdefgh\0"s), C(pre + "abcdefghi"),
                                   C(pre + "abcdefgi"), C(pre + "b"), C(pre + "\xff")}),
                   3),
         {{kCntKey, C(pre.substr(0, 10))}, {kCntKey, C("/srv/archive/2025/")}, {kCntKey, C("")},
          {kCntKey, C(pre + "abcdefgh\xff"s)}, {kCntKey, C(pre + "abcdefg")}, {kCntKey, C("z")},
          // Short of the prefix by a zero at its last byte, greater after it.
          {kCntKey, C(pre.substr(0, 27) + "\0zz"s)}}},
        // Length 65 is 'A': a prefix read from the length byte on would
        // let a target of 'A's pass it.
        {"counted whose length byte reads as their prefix",
         items(kCntKey, {C(a63 + "Bc"), C(a63 + "Bd"), C(a63 + "Be")}),
         {{kCntKey, C(std::string(64, 'A') + "z")}}},
        {"strings under a shared prefix",
         with_dups(items(kStrKey, {S(pre), S(pre + "\x01"), S(pre + "a"), S(pre + "abcdefg"),
                                   S(pre + "abcdefgh"), S(pre + "abcdefghi"), S(pre + "abcdefgi"),
                                   S(pre + "b\xff"), S(pre + "\xff")}),
                   4),
         {{kStrKey, S(pre.substr(0, 10))}, {kStrKey, S("")}, {kStrKey, S("/srv/archive/2025/")},
          {kStrKey, S(pre + "abcdefgh" + "zz")}, {kStrKey, S("z")}}},
        {"strings and counted keys in one node",
         [&] {
             std::vector<Item> v = items(kStrKey, {S("a"), S("abcdefghij"), S("b")});
             for (Item& it : items(kCntKey, {C("a"), C("abcdefghij"), C("b")})) v.push_back(it);
             return v;
         }(),
         {{kStrKey, S("abcdefghi")}, {kCntKey, C("abcdefghi")}, {kCntKey, C("")}}},
        // The prefix is read from a string, the first entry; a counted
        // target's value starts one byte later in its key, and one that
        // holds the string's key from its second byte on holds no prefix.
        {"strings and counted keys under one prefix",
         [&] {
             std::vector<Item> v = items(kStrKey, {S(pre + "a"), S(pre + "b")});
             for (Item& it : items(kCntKey, {C(pre + "a"), C(pre + "c")})) v.push_back(it);
             return v;
         }(),
         {{kCntKey, C(pre + "b")}, {kCntKey, C(pre)}, {kCntKey, C(pre.substr(1) + "a\x01")},
          {kStrKey, S(pre + "c")}}},
    };
    for (const uint8_t counted : {uint8_t{KT_COUNTED}, uint8_t{16}})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", counted type " + std::to_string(counted));
            h_.keytype[kCntKey] = counted;
            std::vector<Item> all = c.items;
            std::sort(all.begin(), all.end(), [this](const Item& a, const Item& b) {
                if (a.keynum != b.keynum) return a.keynum < b.keynum;
                const int k = KRKEYCMP(&h_, a.keynum, h_.keytype[a.keynum], a.key.data(),
                                       b.key.data());
                return k != 0 ? k < 0 : a.rcval < b.rcval;
            });
            std::vector<std::pair<uint8_t, Bytes>> targets = c.targets;
            for (const Item& it : all) targets.emplace_back(it.keynum, it.key);
            std::vector<Leaf> leaves;
            std::vector<Bytes> entries;
            for (const Item& it : all) {
                leaves.push_back(Leaf{it});
                entries.push_back(leaf_entry_bytes(&h_, it));
            }
            const TreeShape t = build(leaves, {.fanout = static_cast<int>(all.size())});
            ASSERT_EQ(t.levels.size(), 2u);
            NODEBUF root{};
            ASSERT_EQ(NODEREAD(&h_, &root, t.root), 0);
            NODEBUF leaf = node_with(0, -1, entries);
            leaf.image.rightnde = -1;
            // The child the plain test sends the target to, with root entry
            // `bad` (if any) damaged.
            auto check = [&](std::optional<int> bad) {
                NODEBUF ref = root;
                if (bad) {
                    uint8_t* e = nol::entry_at(&ref.image, *bad);
                    const uint32_t room = e[0] + 1u - nol::kEntKey - nol::kChildLen;
                    if (nol::key_type(&h_, e[nol::kEntKeynum]) == KT_STRING)
                        std::memset(e + nol::kEntKey, 'x', room);
                    else
                        e[nol::kEntKey] = static_cast<uint8_t>(room);
                    patch_node(&h_, t.root, [&](NODEIMAGE& img) { img = ref.image; });
                }
                for (const auto& [kn, key] : targets)
                    for (int32_t rc : {0, 5, 9}) {
                        SCOPED_TRACE(testing::PrintToString(key) + " rc " + std::to_string(rc) +
                                     (bad ? " bad " + std::to_string(*bad) : ""));
                        NODEBUF scan = ref;
                        const int32_t child = SCANIPTR(&scan, kn, key.data(), rc, 0, &h_);
                        if (!bad) {
                            size_t want = 0;
                            while (want + 1 < all.size() &&
                                   KRKEYTEST(&h_, entries[want].data(), kn, key.data(), rc, 0) < 0)
                                ++want;
                            EXPECT_EQ(child, t.leaf(want));
                        }
                        forget_search_buffer();  // no shortcut past the interior scan
                        const uint8_t* pos = TREESRCH(&h_, kn, key.data(), rc, 0);
                        if (child < 0) {
                            EXPECT_EQ(pos, nullptr);
                        } else {
                            EXPECT_NE(pos, nullptr);
                            EXPECT_EQ(h_.path[0], child);
                        }
                        if (bad) continue;
                        int16_t idx = -1;
                        scan = leaf;
                        ASSERT_NE(SCANLNDE(&scan, kn, key.data(), rc, 0, &idx, &h_), nullptr);
                        const int16_t cmp = h_.lastcmp, keycmp = h_.lastkeycmp;
                        size_t want = 0;
                        while (want < all.size() &&
                               KRKEYTEST(&h_, entries[want].data(), kn, key.data(), rc, 0) < 0)
                            ++want;
                        EXPECT_EQ(idx, static_cast<int16_t>(want));
                        KRKEYTEST(&h_, want < all.size() ? nol::entry_at(&leaf.image, idx) : nullptr,
                                  kn, key.data(), rc, 0);
                        EXPECT_EQ(cmp, h_.lastcmp);
                        EXPECT_EQ(keycmp, h_.lastkeycmp);
                    }
            };
            check(std::nullopt);
            for (int bad = 0; bad + 1 < static_cast<int>(all.size()); ++bad) {
                check(bad);
                patch_node(&h_, t.root, [&](NODEIMAGE& img) { img = root.image; });
            }
        }
    h_.keytype[kCntKey] = KT_COUNTED;
}

INSTANTIATE_TEST_SUITE_P(Orders, Search, ::testing::Values(1, 2), order_name);

// A search that fails on a read leaves the position where it was, so a
// caller can find its place again from the saved key.
class FailedSearch : public nol::test::TempDir {};

TEST_F(FailedSearch, KeepsThePositionOfTheKeyNumber) {
    ASSERT_EQ(KRBUFNUM(0), 0);  // every node read goes to the disk
    IDXFILE h{};
    const KEYDESC list[] = {{1, KT_STRING, nullptr}, {0, 0, nullptr}};
    ASSERT_EQ(BCREATE(&h, path("f.idx").c_str(), 'E', 1, list), 0);
    const std::string data(100, 'x');
    char key[8];
    for (int i = 0; i < 100; ++i) {
        std::snprintf(key, sizeof key, "k%03d", i);
        ASSERT_EQ(__CADD(&h, 1, key, 7, data.data(), 100, KR_ADD_DUP), 0);
    }
    ASSERT_GE(h.levels, 2);
    // Empty the first leaves: a search for k000 then ends in an empty leaf
    // and must read on into the next one.
    for (int i = 0; i < 30; ++i) {
        std::snprintf(key, sizeof key, "k%03d", i);
        h.reqkeynum = 1;
        h.reqkey = key;
        h.reqrcval = 7;
        ASSERT_EQ(__CDLT(&h), 0);
    }
    h.reqkeynum = 1;
    h.reqkey = const_cast<char*>("k050");
    h.reqrcval = 7;
    h.reqdbyte = 0;
    ASSERT_EQ(FINDKEY(&h), 0);
    nol::g_srchbuf.ownerhandle = nullptr;  // no shortcut: every node is read again
    h.reqkey = const_cast<char*>("k000");
    // The root, the empty leaf, then the leaf after it: that read fails.
    nol::os::seam::fail_nth(nol::os::seam::Op::Read, 3, nol::os::seam::Fault::Short);
    EXPECT_EQ(FINDKEY(&h), KR_DAMAGED);
    uint8_t saved[244] = {};
    GETCURKEY(&h, 1, saved);
    EXPECT_STREQ(reinterpret_cast<char*>(saved), "k050");
    EXPECT_EQ(FGETRCVAL(&h, 1), 7);
    nol::os::seam::reset();
    EXPECT_EQ(MCLOSE(&h), 0);
    KRBUFNUM(10);
}

}  // namespace

namespace {

// The descent scans interior nodes where the cache holds them, testing
// string and counted keys from what their kept entry tables keep (long
// keys by what follows the prefix a node's keys share). It must leave the
// cache list, its dirty marks, the search buffer, the path and the last
// test's results exactly as reading every level into the search buffer
// leaves them, with
// caches too small for the path and with dirty buffers to write back.
class DescentThroughCache : public nol::test::TempDir, public testing::WithParamInterface<int> {
protected:
    struct Snapshot {
        std::vector<std::pair<int32_t, int16_t>> cache;
        int32_t srchnode;
        std::vector<uint8_t> srchbuf;
        std::vector<int32_t> path;
        int16_t pathkey;
        long pos;
        int16_t lastcmp, lastkeycmp;
        bool operator==(const Snapshot&) const = default;
    };

    // Every level read into the search buffer, then scanned there.
    static uint8_t* read_every_level(IDXFILE* h, const void* key, int32_t rcval) {
        h->pathkey = -1;
        int32_t node = h->rootnde;
        if (NODEREAD(h, &nol::g_srchbuf, node) != 0) return nullptr;
        for (int level = nol::g_srchbuf.image.level; level > 0; --level) {
            h->path[level] = node;
            node = SCANIPTR(&nol::g_srchbuf, 1, key, rcval, 0, h);
            if (node < 0 || NODEREAD(h, &nol::g_srchbuf, node) != 0) return nullptr;
        }
        h->path[0] = node;
        int16_t idx = 0;
        uint8_t* pos = SCANLNDE(&nol::g_srchbuf, 1, key, rcval, 0, &idx, h);
        h->pathkey = 1;
        return pos;
    }

    enum class Shape { Strings, Counted, UnderAPrefix };
    static constexpr Shape kShapes[] = {Shape::Strings, Shape::Counted, Shape::UnderAPrefix};

    std::vector<Snapshot> run(const std::string& name, bool reference, Shape shape) {
        EXPECT_EQ(KRBUFNUM(static_cast<int16_t>(GetParam())), 0);
        const KEYDESC keys[] = {{1, static_cast<uint8_t>(shape == Shape::Counted ? KT_COUNTED : KT_STRING), nullptr},
                                {0, 0, nullptr}};
        IDXFILE h{};
        EXPECT_EQ(BCREATE(&h, path(name + std::to_string(static_cast<int>(shape))).c_str(), 'E', 2, keys), 0);
        EXPECT_EQ(CSETFILE(&h, 0), 0);  // nodes stay dirty until evicted
        char key[64];
        uint32_t x = 99;
        // Keys of 5 to 14 characters, so that interior keys end on both
        // sides of eight bytes and share prefixes of any length; the same
        // after a 29-byte prefix; counted values of 6 to 9 bytes, big-
        // endian numbers with 0x00 and 0xFF among them.
        auto next_key = [&](int range) {
            x = x * 1103515245 + 12345;
            const uint32_t v = (x >> 8) % static_cast<uint32_t>(range);
            if (shape == Shape::Counted) {
                const uint64_t n = (v / 4) * 0x00FF00FF01ull;
                key[0] = static_cast<char>(6 + v % 4);
                for (int i = 0; i < 9; ++i)
                    key[1 + i] = static_cast<char>(i < 8 ? n >> (56 - 8 * i) : 0xFF);
                return;
            }
            std::snprintf(key, sizeof key, "%sk%04u%.*s",
                          shape == Shape::UnderAPrefix ? "/srv/archive/2026/volume-007/" : "",
                          v / 10, static_cast<int>(v % 10), "987654321");
        };
        for (int i = 0; i < 2500; ++i) {
            next_key(3000);
            EXPECT_EQ(CDUPADD(&h, 1, key, i, "0123456789abcdef", 16), 0);
        }
        EXPECT_GE(h.levels, 3);
        std::vector<Snapshot> out;
        for (int i = 0; i < 400; ++i) {
            if (i % 7 == 0) {
                next_key(3000);
                EXPECT_EQ(CDUPADD(&h, 1, key, -i, "x", 1), 0);
            }
            next_key(2900);  // below the last key: every search descends
            uint8_t* pos = reference ? read_every_level(&h, key, i) : TREESRCH(&h, 1, key, i, 0);
            Snapshot s{nol::test::cache_order(&h), nol::g_srchbuf.ownernde, {}, {}, h.pathkey, -1,
                       h.lastcmp, h.lastkeycmp};
            const auto* img = reinterpret_cast<const uint8_t*>(&nol::g_srchbuf);
            s.srchbuf.assign(img, img + KR_NODELEN + KR_SPILLLEN);
            s.path.assign(h.path, h.path + h.levels);
            if (pos != nullptr) s.pos = pos - img;
            out.push_back(s);
        }
        EXPECT_EQ(MCLOSE(&h), 0);
        return out;
    }
};

TEST_P(DescentThroughCache, LeavesWhatReadingEveryLevelLeaves) {
    for (Shape shape : kShapes) {
        SCOPED_TRACE(static_cast<int>(shape));
        const std::vector<Snapshot> want = run("levels.idx", true, shape);
        nol::test::expect_same_runs(run("cache.idx", false, shape), want, "search");
    }
    EXPECT_EQ(KRBUFNUM(10), 0);
}

// Buffers that take entry tables from each other keep nothing stale.
TEST_P(DescentThroughCache, LeavesTheSameWhenBuffersShareTwoTables) {
    for (Shape shape : kShapes) {
        SCOPED_TRACE(static_cast<int>(shape));
        const std::vector<Snapshot> want = run("levels.idx", true, shape);
        nol::limit_kept_tables(2);
        const std::vector<Snapshot> got = run("cache.idx", false, shape);
        nol::limit_kept_tables(0);
        nol::test::expect_same_runs(got, want, "search");
    }
    EXPECT_EQ(KRBUFNUM(10), 0);
}

INSTANTIATE_TEST_SUITE_P(Buffers, DescentThroughCache, testing::Values(0, 1, 2, 3, 10, 500));

}  // namespace
