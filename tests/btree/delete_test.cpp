// Deletion: whole items by value and at the cursor, runs of pieces across
// leaves, empty leaves kept (dbmode 0) or taken out of the tree, freed and
// reused (dbmode 1), the root collapse, positions on freed leaves, and
// damaged trees ending with -30. Every case runs in both byte orders.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "btree/node.h"
#include "btree/structure_check.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kStr = 1;   // string keys
constexpr int kLong = 2;  // long keys

struct Item {
    int keynum;
    std::string key;  // kLong: the number in decimal
    int32_t rcval;
};

const KEYDESC kKeys[] = {{kStr, KT_STRING, nullptr}, {kLong, KT_LONG, nullptr}, {0, 0, nullptr}};

struct LeafView {
    int32_t node;
    NODEIMAGE image;
};

class DeleteTest : public nol::test::TempDir, public ::testing::WithParamInterface<int16_t> {
public:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        ASSERT_EQ(BCREATE(&h_, path("d.idx").c_str(), 'E', GetParam(), kKeys), 0);
    }
    int16_t reopen(int16_t access) {
        EXPECT_EQ(MCLOSE(&h_), 0);
        return BOPEN(&h_, path("d.idx").c_str(), 'E', access, kKeys);
    }
    void TearDown() override {
        if (CHECKPSP(&h_) == 'O') MCLOSE(&h_);
        nol::test::TempDir::TearDown();
    }

    // The key bytes of an item in the layout of its key number.
    static Bytes key_bytes(const Item& it) {
        if (it.keynum == kLong) {
            Bytes b(4);
            int32_t v = std::stoi(it.key);
            std::memcpy(b.data(), &v, 4);
            return b;
        }
        Bytes b(it.key.begin(), it.key.end());
        b.push_back(0);
        return b;
    }
    static Bytes data_of(const Item& it, int len) {
        Bytes d(static_cast<size_t>(len));
        for (int i = 0; i < len; ++i) d[static_cast<size_t>(i)] = static_cast<uint8_t>(it.rcval * 7 + i);
        return d;
    }

    int16_t add(const Item& it, int datalen) {
        Bytes k = key_bytes(it), d = data_of(it, datalen);
        return __CADD(&h_, static_cast<int16_t>(it.keynum), k.data(), it.rcval, d.data(),
                      static_cast<int16_t>(datalen), KR_ADD_UNIQUE);
    }
    int16_t del(const Item& it) {
        key_ = key_bytes(it);
        h_.reqkeynum = static_cast<int16_t>(it.keynum);
        h_.reqkey = key_.data();
        h_.reqrcval = it.rcval;
        return __CDLT(&h_);
    }
    int16_t find(const Item& it) {
        key_ = key_bytes(it);
        h_.reqkeynum = static_cast<int16_t>(it.keynum);
        h_.reqkey = key_.data();
        h_.reqrcval = it.rcval;
        h_.reqdbyte = 0;
        return FINDKEY(&h_);
    }
    // The current entry's string key and record value.
    std::pair<std::string, int32_t> current() const {
        return {reinterpret_cast<const char*>(h_.curkeybuf), h_.reqrcval};
    }

    NODEIMAGE node(int32_t n) {
        NODEBUF buf{};
        EXPECT_EQ(NODEREAD(&h_, &buf, n), 0) << "node " << n;
        return buf.image;
    }
    void write_node(int32_t n, const NODEIMAGE& img) {
        NODEBUF buf{};
        buf.image = img;
        ASSERT_EQ(NODEWRTE(&h_, &buf, n), 0);
    }
    // The leaves from left to right, found from the root down the
    // leftmost children and then along the chain.
    std::vector<LeafView> leaves() {
        std::vector<LeafView> out;
        int32_t n = h_.rootnde;
        for (NODEIMAGE img = node(n); img.level > 0; img = node(n)) n = img.leftmost;
        for (int guard = 0; n != -1 && guard <= h_.nextnde; ++guard) {
            out.push_back({n, node(n)});
            n = out.back().image.rightnde;
        }
        return out;
    }
    // String keys of a leaf's entries, with the piece number appended to
    // every piece after the first.
    std::vector<std::string> keys_of(NODEIMAGE img) {
        std::vector<std::string> out;
        for (int i = 0; i < img.nentries; ++i) {
            const uint8_t* e = KRGETKEY(&img, static_cast<int16_t>(i));
            std::string k = reinterpret_cast<const char*>(e + 7);
            if (e[2] & 0x7F) k += "#" + std::to_string(e[2] & 0x7F);
            out.push_back(k);
        }
        return out;
    }
    std::vector<int32_t> free_list() {
        std::vector<int32_t> out;
        for (int32_t n = h_.freenode; n != -1 && out.size() <= static_cast<size_t>(h_.nextnde);
             n = node(n).rightnde)
            out.push_back(n);
        return out;
    }
    nol::TreeReport check() {
        nol::TreeReport r = nol::check_structure(&h_);
        EXPECT_TRUE(r.sound()) << nol::describe(r);
        return r;
    }

    // Items "k01".."kNN" with 200 data bytes: appended in order they fill
    // leaves of exactly four entries.
    static Item k(int i) {
        char name[8];
        std::snprintf(name, sizeof name, "k%02d", i);
        return {kStr, name, i};
    }
    void add_leaves_of_four(int count) {
        for (int i = 1; i <= count; ++i) ASSERT_EQ(add(k(i), 200), 0) << i;
    }

    IDXFILE h_{};
    Bytes key_;
};

INSTANTIATE_TEST_SUITE_P(ByteOrders, DeleteTest, ::testing::Values(int16_t{1}, int16_t{2}),
                         [](const auto& info) { return info.param == 1 ? "LowFirst" : "HighFirst"; });

TEST_P(DeleteTest, ByValueRemovesTheItemAndLeavesTheCursorBeforeIt) {
    add_leaves_of_four(4);  // one leaf
    for (int16_t dbmode : {0, 1}) {
        SCOPED_TRACE(dbmode);
        h_.dbmode = dbmode;
        const int gone = dbmode == 0 ? 3 : 2;  // k03 at index 2, then k02 at index 1
        ASSERT_EQ(del(k(gone)), 0);
        EXPECT_EQ(h_.status, 0);
        EXPECT_EQ(FGETKEYNUM(&h_, kStr), gone - 2) << "on the entry before the removed one";
        EXPECT_EQ(FGETDELFLAG(&h_, kStr), 1);
        EXPECT_EQ(NEXTKEY(&h_), 0);
        EXPECT_EQ(current(), std::make_pair(std::string("k04"), 4)) << "the forward step skips nothing";

        EXPECT_EQ(del(k(gone)), KR_NOTFOUND) << "already gone";
        EXPECT_EQ(del({kStr, "k04", 99}), KR_NOTFOUND) << "same key, other record value";
        EXPECT_EQ(del({kStr, "k0", 4}), KR_NOTFOUND) << "a shorter key";
        EXPECT_EQ(find(k(gone)), 2);
        check();
    }
    EXPECT_EQ(keys_of(node(h_.rootnde)), (std::vector<std::string>{"k01", "k04"}));
}

TEST_P(DeleteTest, AtTheCursor) {
    add_leaves_of_four(8);
    for (int16_t dbmode : {0, 1}) {
        SCOPED_TRACE(dbmode);
        h_.dbmode = dbmode;
        const int at = dbmode == 0 ? 6 : 2;
        ASSERT_EQ(find(k(at)), 0);
        ASSERT_EQ(DELCUR(&h_), 0);
        EXPECT_EQ(DELCUR(&h_), KR_NOTFOUND) << "the cursor's entry is already deleted";
        EXPECT_EQ(find(k(at)), 2) << "removed";
        ASSERT_EQ(find(k(at + 1)), 0);
        EXPECT_EQ(PREVKEY(&h_), 0);
        EXPECT_EQ(current().first, "k0" + std::to_string(at - 1));
        check();
    }
}

TEST_P(DeleteTest, ThreePieceItemStraddlingTwoLeavesGoesWhole) {
    // a1..a3 and piece 0 of m fill leaf A; pieces 1 and 2 go to leaf B,
    // followed by z1 and z2.
    for (int16_t dbmode : {0, 1}) {
        SCOPED_TRACE(dbmode);
        TearDown();
        SetUp();
        h_.dbmode = dbmode;
        for (const char* a : {"a1", "a2", "a3"}) ASSERT_EQ(add({kStr, a, 1}, 200), 0);
        ASSERT_EQ(add({kStr, "m", 5}, 2 * 242 + 10), 0);
        for (const char* z : {"z1", "z2"}) ASSERT_EQ(add({kStr, z, 1}, 200), 0);
        std::vector<LeafView> before = leaves();
        ASSERT_EQ(before.size(), 2u);
        ASSERT_EQ(keys_of(before[0].image), (std::vector<std::string>{"a1", "a2", "a3", "m"}));
        ASSERT_EQ(keys_of(before[1].image), (std::vector<std::string>{"m#1", "m#2", "z1", "z2"}));

        // Another key number's position on z1 follows it down the leaf.
        FPUTNDENUM(&h_, 7, before[1].node);
        FPUTKEYNUM(&h_, 7, 2);
        key_ = key_bytes({kStr, "m", 5});
        h_.reqkeynum = kStr;
        uint8_t* pos = TREESRCH(&h_, kStr, key_.data(), 5, 0);
        ASSERT_NE(pos, nullptr);
        EXPECT_EQ(KYSDEL(&h_, pos, FGETNDENUM(&h_, kStr)), 1) << "went on into a further leaf";
        EXPECT_EQ(FGETNDENUM(&h_, kStr), before[0].node);
        EXPECT_EQ(FGETKEYNUM(&h_, kStr), 2) << "on a3";
        EXPECT_EQ(FGETNDENUM(&h_, 7), before[1].node);
        EXPECT_EQ(FGETKEYNUM(&h_, 7), 0) << "still on z1";

        std::vector<LeafView> after = leaves();
        ASSERT_EQ(after.size(), 2u);
        EXPECT_EQ(keys_of(after[0].image), (std::vector<std::string>{"a1", "a2", "a3"}));
        EXPECT_EQ(keys_of(after[1].image), (std::vector<std::string>{"z1", "z2"}));
        check();
    }
}

TEST_P(DeleteTest, Dbmode0KeepsAnEmptiedLeafLinked) {
    add_leaves_of_four(12);
    std::vector<LeafView> before = leaves();
    ASSERT_EQ(before.size(), 3u);
    for (int i = 5; i <= 8; ++i) ASSERT_EQ(del(k(i)), 0) << i;

    std::vector<LeafView> after = leaves();
    ASSERT_EQ(after.size(), 3u) << "still in the chain";
    EXPECT_EQ(after[1].node, before[1].node);
    EXPECT_EQ(after[1].image.nentries, 0);
    EXPECT_EQ(after[1].image.freebytes, KR_ENTRYAREA);
    EXPECT_EQ(after[2].image.leftnde, before[1].node);
    EXPECT_EQ(h_.freenode, -1);
    EXPECT_EQ(h_.levels, 2);
    EXPECT_EQ(check().leaves, 3);

    EXPECT_EQ(find(k(6)), 2);
    EXPECT_EQ(current().first, "k09") << "the search goes on past the empty leaf";
    ASSERT_EQ(find(k(4)), 0);
    EXPECT_EQ(NEXTKEY(&h_), 0);
    EXPECT_EQ(current().first, "k09") << "the step goes over the empty leaf";
}

TEST_P(DeleteTest, Dbmode1FreesAnEmptiedLeafAndTheNextSplitReusesIt) {
    add_leaves_of_four(12);
    h_.dbmode = 1;
    std::vector<LeafView> before = leaves();
    ASSERT_EQ(before.size(), 3u);
    const int32_t a = before[0].node, b = before[1].node, c = before[2].node;
    for (int i = 5; i <= 8; ++i) ASSERT_EQ(del(k(i)), 0) << i;

    EXPECT_EQ(h_.freenode, b);
    NODEIMAGE freed = node(b);
    EXPECT_EQ(freed.leftmost, -1);
    EXPECT_EQ(freed.level, -1);
    EXPECT_EQ(freed.leftnde, -1);
    EXPECT_EQ(freed.rightnde, -1) << "the free list was empty";
    std::vector<LeafView> after = leaves();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].node, a);
    EXPECT_EQ(after[0].image.rightnde, c);
    EXPECT_EQ(after[1].image.leftnde, a);
    nol::TreeReport r = check();
    EXPECT_EQ(r.free_nodes, 1);
    EXPECT_EQ(r.unreachable, 0);
    EXPECT_EQ(current().first, "k04") << "the entry before the removed one is current";
    EXPECT_EQ(FGETNDENUM(&h_, kStr), a);

    // k03a goes to leaf A, which splits into the freed node.
    const int32_t next = h_.nextnde;
    ASSERT_EQ(add({kStr, "k03a", 1}, 200), 0);
    EXPECT_EQ(h_.freenode, -1);
    EXPECT_EQ(h_.nextnde, next) << "no new node was made";
    std::vector<LeafView> grown = leaves();
    ASSERT_EQ(grown.size(), 3u);
    EXPECT_EQ(grown[1].node, b);
    EXPECT_EQ(keys_of(grown[1].image), (std::vector<std::string>{"k03", "k03a", "k04"}));
    check();
}

TEST_P(DeleteTest, EmptyingOneOfTwoLeavesCollapsesTheRoot) {
    struct Case {
        const char* name;
        int first, last;  // the items removed
        int kept_leaf;    // index of the leaf that becomes the root
    };
    for (Case cs : {Case{"right leaf", 5, 8, 0}, Case{"leftmost leaf", 1, 4, 1}}) {
        SCOPED_TRACE(cs.name);
        TearDown();
        SetUp();
        add_leaves_of_four(8);
        h_.dbmode = 1;
        std::vector<LeafView> before = leaves();
        ASSERT_EQ(before.size(), 2u);
        ASSERT_EQ(h_.levels, 2);
        const int32_t old_root = h_.rootnde;
        for (int i = cs.first; i <= cs.last; ++i) ASSERT_EQ(del(k(i)), 0) << i;

        EXPECT_EQ(h_.levels, 1);
        EXPECT_EQ(h_.rootnde, before[static_cast<size_t>(cs.kept_leaf)].node);
        NODEIMAGE root = node(h_.rootnde);
        EXPECT_EQ(root.level, 0);
        EXPECT_EQ(root.leftnde, -1);
        EXPECT_EQ(root.rightnde, -1);
        // The leaf was freed first, the old root after it, at the head.
        EXPECT_EQ(free_list(),
                  (std::vector<int32_t>{old_root, before[static_cast<size_t>(1 - cs.kept_leaf)].node}));
        check();

        // The header on disk says the same.
        ASSERT_EQ(reopen(2), 0);
        EXPECT_EQ(h_.levels, 1);
        EXPECT_EQ(h_.rootnde, before[static_cast<size_t>(cs.kept_leaf)].node);
        check();
    }
}

TEST_P(DeleteTest, TheRootLeafIsNeverFreed) {
    h_.dbmode = 1;
    const int32_t root = h_.rootnde;
    ASSERT_EQ(add(k(1), 10), 0);
    ASSERT_EQ(del(k(1)), 0);
    EXPECT_EQ(h_.rootnde, root);
    EXPECT_EQ(h_.levels, 1);
    EXPECT_EQ(h_.freenode, -1);
    EXPECT_EQ(node(root).nentries, 0);
    EXPECT_EQ(find(k(1)), -1);
    check();
}

// Positions of other key numbers resting on a leaf that is freed move to
// the neighbouring leaf instead of into the free list.
TEST_P(DeleteTest, PositionsOnAFreedLeafMoveOff) {
    add_leaves_of_four(12);
    h_.dbmode = 1;
    std::vector<LeafView> before = leaves();
    const int32_t b = before[1].node, c = before[2].node;
    for (int i = 5; i <= 7; ++i) ASSERT_EQ(del(k(i)), 0);
    // A position of another key number rests on k08.
    FPUTNDENUM(&h_, 7, b);
    FPUTKEYNUM(&h_, 7, 0);
    FPUTINDX(&h_, 7, kStr);
    ASSERT_EQ(del(k(8)), 0);
    ASSERT_EQ(h_.freenode, b);

    EXPECT_EQ(FGETNDENUM(&h_, 7), c);
    EXPECT_EQ(FGETKEYNUM(&h_, 7), -1);
    h_.reqkeynum = 7;
    ASSERT_EQ(NEXTKEY(&h_), 0);
    EXPECT_EQ(current().first, "k09") << "the step lands on the entry after the freed leaf";
}

// The cursor call may run after a call on another key number changed
// reqrcval; the re-positioning uses the removed entry's own record value.
TEST_P(DeleteTest, DeleteAtTheCursorRepositionsByTheRemovedEntry) {
    for (int i = 1; i <= 12; ++i) ASSERT_EQ(add({kStr, "dup", i}, 200), 0);
    h_.dbmode = 1;
    for (int i = 6; i <= 8; ++i) ASSERT_EQ(del({kStr, "dup", i}), 0);
    ASSERT_EQ(find({kStr, "dup", 5}), 0);  // alone in its leaf now
    h_.reqrcval = 11;
    ASSERT_EQ(DELCUR(&h_), 0);
    EXPECT_NE(h_.freenode, -1) << "the leaf was freed, so the cursor was placed again";
    EXPECT_EQ(current(), std::make_pair(std::string("dup"), 4));
    h_.reqkeynum = kStr;
    ASSERT_EQ(NEXTKEY(&h_), 0);
    EXPECT_EQ(current(), std::make_pair(std::string("dup"), 9));
    check();
}

TEST_P(DeleteTest, DeletingEverythingInRandomOrder) {
    for (int16_t dbmode : {0, 1}) {
        SCOPED_TRACE(dbmode);
        TearDown();
        SetUp();
        std::mt19937 rng(20240 + dbmode + GetParam());
        std::vector<Item> items;
        std::set<std::string> names;
        while (items.size() < 500) {
            std::string key(static_cast<size_t>(8 + rng() % 110), 'a');
            for (char& ch : key) ch = static_cast<char>('a' + rng() % 26);
            if (names.insert(key).second) items.push_back({kStr, key, static_cast<int32_t>(rng() % 5)});
        }
        for (int i = 0; i < 150; ++i) items.push_back({kLong, std::to_string(rng() % 100000), i});
        std::shuffle(items.begin(), items.end(), rng);
        for (const Item& it : items) {
            // Up to five pieces, so that runs cross leaves.
            int len = static_cast<int>(rng() % 600);
            ASSERT_EQ(add(it, len), 0) << it.key;
        }
        nol::TreeReport full = check();
        ASSERT_GE(h_.levels, 3) << "deep enough to repair interior levels";
        ASSERT_EQ(full.items, static_cast<int64_t>(items.size()));

        h_.dbmode = dbmode;
        std::shuffle(items.begin(), items.end(), rng);
        for (size_t i = 0; i < items.size(); ++i) {
            ASSERT_EQ(del(items[i]), 0) << i << " " << items[i].key;
            if (i % 50 == 49 || i + 1 == items.size()) {
                nol::TreeReport r = check();
                ASSERT_TRUE(r.sound()) << "after " << i + 1 << " deletions";
                EXPECT_EQ(r.items, static_cast<int64_t>(items.size() - i - 1));
                for (size_t j = i + 1; j < items.size(); j += 7) ASSERT_EQ(find(items[j]), 0) << j;
            }
        }
        nol::TreeReport r = check();
        EXPECT_EQ(r.entries, 0);
        if (dbmode == 1) {
            EXPECT_EQ(h_.levels, 1);
            EXPECT_EQ(node(h_.rootnde).nentries, 0);
            EXPECT_EQ(r.free_nodes, h_.nextnde - 1) << "every other node is on the free list";
            EXPECT_EQ(r.unreachable, 0);
            IDXHEADER on_disk{};
            ASSERT_EQ(HDRREAD(&h_, &on_disk), 0);
            EXPECT_EQ(on_disk.levels, 1) << "written at once in write-back mode 3";
            EXPECT_EQ(on_disk.rootnde, h_.rootnde);
            EXPECT_EQ(on_disk.freenode, h_.freenode);
        } else {
            EXPECT_EQ(r.free_nodes, 0);
            EXPECT_EQ(r.leaves, full.leaves) << "empty leaves stay";
        }
    }
}

// The path names the node where the descent entered each level; the node
// that holds the child, and its parent, may lie further right. A separator
// that grows longer follows the level to the right node and splits it
// under its real parent.
TEST_P(DeleteTest, ALongerSeparatorFindsItsNodeAndParentRightOfThePath) {
    // 190-byte keys: five interior entries fill a node, four leaf entries a
    // leaf.
    auto big = [](int i) {
        char name[8];
        std::snprintf(name, sizeof name, "k%05d", i);
        return Item{kStr, std::string(name) + std::string(183, 'x'), 1};
    };
    for (int i = 0; h_.levels < 4; ++i) {
        ASSERT_LT(i, 3000);
        ASSERT_EQ(add(big(i), 40), 0);
    }
    const NODEIMAGE root = node(h_.rootnde);
    const int32_t g0 = root.leftmost;
    const int32_t g = node(g0).rightnde;  // a level-2 node with a left neighbour
    ASSERT_NE(g, -1);
    const int32_t p = node(g).leftmost;
    const NODEIMAGE pimg = node(p);
    ASSERT_EQ(pimg.nentries, 5) << "full";
    const int32_t pl = pimg.leftnde;  // under g0, not under g
    ASSERT_NE(pl, -1);
    const int32_t d = pimg.leftmost;

    // The separator after leaf d becomes longer, still below the next leaf.
    NODEBUF pbuf{};
    pbuf.image = pimg;
    const uint8_t* s = KRGETKEY(&pbuf.image, 0);
    std::string longer = std::string(reinterpret_cast<const char*>(s + 7)) + std::string(40, 'z');
    std::memset(h_.delsep, 0, sizeof h_.delsep);
    std::memcpy(h_.delsep + 1, s + 1, 6);  // keynum, dbyte, rcval
    std::memcpy(h_.delsep + 7, longer.c_str(), longer.size() + 1);
    h_.delsep[0] = static_cast<uint8_t>(longer.size() + 1 + 10);

    h_.delchild = d;
    h_.dellevel = 0;
    h_.delprop = 1;
    h_.path[1] = pl;
    h_.path[2] = g0;
    h_.path[3] = h_.rootnde;
    ASSERT_EQ(PROPUPTREE(&h_), 0);
    EXPECT_EQ(h_.pathkey, -1);
    check();
    EXPECT_NE(node(p).rightnde, pimg.rightnde) << "p was split";
    for (int i = 0; i < 40; ++i) ASSERT_EQ(find(big(i)), 0) << i;
}

// Damage met during a removal ends it with -30, and soon.
TEST_P(DeleteTest, DamageEndsTheRemovalWith30) {
    struct Case {
        const char* name;
        void (*damage)(DeleteTest&, const std::vector<LeafView>&);
    };
    const Case cases[] = {
        {"leaf's right sibling is an interior node",
         [](DeleteTest& t, const std::vector<LeafView>& lv) {
             NODEIMAGE img = lv[1].image;
             img.rightnde = t.h_.rootnde;
             t.write_node(lv[1].node, img);
         }},
        {"leaf's left sibling lies beyond the file",
         [](DeleteTest& t, const std::vector<LeafView>& lv) {
             NODEIMAGE img = lv[1].image;
             img.leftnde = 5000;
             t.write_node(lv[1].node, img);
         }},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        TearDown();
        SetUp();
        add_leaves_of_four(12);
        h_.dbmode = 1;
        for (int i = 5; i <= 7; ++i) ASSERT_EQ(del(k(i)), 0);
        cs.damage(*this, leaves());
        EXPECT_EQ(del(k(8)), KR_DAMAGED);
        EXPECT_EQ(h_.status, KR_DAMAGED);
    }
}

// The interior repair moves right along a level to find the parent; a
// level whose chain loops, or a node that does not fit its level, ends it.
TEST_P(DeleteTest, InteriorRepairEndsOnLoopsAndBadCounts) {
    add_leaves_of_four(12);
    const int32_t root = h_.rootnde;
    const NODEIMAGE good = node(root);
    const int32_t twin = h_.nextnde;  // a second level-1 node made by hand
    struct Case {
        const char* name;
        int32_t root_right, twin_right;
        int16_t root_entries;
    };
    for (Case cs : {Case{"node is its own right sibling", root, -1, good.nentries},
                    Case{"two nodes name each other", twin, root, good.nentries},
                    Case{"too many entries", -1, -1, 150}}) {
        SCOPED_TRACE(cs.name);
        NODEIMAGE img = good;
        img.rightnde = cs.root_right;
        img.nentries = cs.root_entries;
        write_node(root, img);
        NODEIMAGE other = good;
        other.rightnde = cs.twin_right;
        write_node(twin, other);
        h_.nextnde = twin + 1;
        h_.nodecount = std::max(h_.nodecount, twin + 1);

        h_.delnode = root;
        h_.delchild = 9999;  // held nowhere
        h_.dellevel = 1;
        EXPECT_EQ(PATCHINODE(&h_), KR_DAMAGED);
        h_.delprop = 1;
        h_.dellevel = 0;
        h_.path[1] = root;
        h_.delsep[0] = 0;
        EXPECT_EQ(PROPUPTREE(&h_), KR_DAMAGED);
    }
}

// An item whose last piece is missing: its run goes on past the end of
// its leaf, through the empty leaf B, to wherever B's chain leads.
TEST_P(DeleteTest, ARunWithoutItsLastPiece) {
    struct Case {
        const char* name;
        int b_right;  // 0: B itself, 1: leaf C, -1: none
        int16_t status;
    };
    for (Case cs : {Case{"B's chain loops back to B", 0, KR_DAMAGED},
                    Case{"the chain ends", -1, KR_WRITEFAIL},
                    Case{"the next item starts in C", 1, 0}}) {
        SCOPED_TRACE(cs.name);
        TearDown();
        SetUp();
        add_leaves_of_four(12);
        for (int i = 5; i <= 8; ++i) ASSERT_EQ(del(k(i)), 0);  // dbmode 0: B stays, empty
        std::vector<LeafView> lv = leaves();
        NODEIMAGE a = lv[0].image;
        KRGETKEY(&a, 3)[2] = 0;  // k04 is piece 0 and not the last one
        write_node(lv[0].node, a);
        NODEIMAGE b = lv[1].image;
        b.rightnde = cs.b_right == -1 ? -1 : lv[static_cast<size_t>(1 + cs.b_right)].node;
        write_node(lv[1].node, b);

        EXPECT_EQ(del(k(4)), cs.status);
        // A delete that fails changes nothing.
        EXPECT_EQ(node(lv[0].node).nentries, cs.status == 0 ? 3 : 4);
        if (cs.status == 0) {
            EXPECT_EQ(find(k(9)), 0) << "C is untouched";
            check();
        }
    }
}

TEST_P(DeleteTest, BadHandlesAndArguments) {
    add_leaves_of_four(2);
    h_.reqkeynum = 31;
    EXPECT_EQ(__CDLT(&h_), KR_BADARG);
    h_.reqkeynum = 0;
    EXPECT_EQ(__CDLT(&h_), KR_BADARG);
    ASSERT_EQ(reopen(1), 0);
    EXPECT_EQ(del(k(1)), KR_READONLY);
    ASSERT_EQ(MCLOSE(&h_), 0);
    EXPECT_EQ(del(k(1)), KR_NOTOPEN);
    EXPECT_EQ(__CDLT(nullptr), KR_NOTOPEN);
}

}  // namespace
