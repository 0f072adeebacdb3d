// Sequential navigation: stepping across leaves, empty leaves and key
// numbers, steps after a deletion, re-finding a stale position by key,
// joining the pieces of an item, and damaged leaf chains.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "btree/search.h"
#include "storage/nodecache.h"
#include "test_support.h"
#include "tree_builder.h"

namespace {

using namespace btree_test;

// The data is '#' and the key's first character, so str("b", 1) carries "#b" and the empty key
// "#-". Items whose keys start alike differ only by key, record value or data byte.
Item str(const std::string& k, int32_t rc, uint8_t d = kLast) {
    return {kStrKey, S(k), rc, d, Bytes{'#', static_cast<uint8_t>(k.empty() ? '-' : k[0])}};
}

// Joins the data in the order given, so the items must be passed in piece order for the result to
// match what KRGETDATA should return.
Bytes concat(const std::vector<Item>& items) {
    Bytes out;
    for (const Item& it : items) out.insert(out.end(), it.data.begin(), it.data.end());
    return out;
}

class Navigate : public TreeTest {};

// Empty leaves at both ends and in between, and three key numbers.
TEST_P(Navigate, WalksForwardAndBackAcrossLeavesAndKeyNumbers) {
    const std::vector<Item> all = {
        str("a", 1), str("b", 1), str("c", 1),
        {kLongKey, I32(5), 1, kLast, Bytes{'5'}},
        {kLongKey, I32(7), 1, kLast, Bytes{'7'}},
        {kCntKey, C("q"), 1, kLast, Bytes{'q'}},
    };
    // Seven leaves: empty, {a, b}, empty, {c, 5}, empty, {7, q}, empty. The key number changes
    // inside a leaf, between c and 5 and between 7 and q, so a step must notice the change without
    // a leaf boundary to prompt it.
    build({Leaf::empty(str("a", 0)), {all[0], all[1]}, Leaf::empty(str("b", 2)),
           {all[2], all[3]}, Leaf::empty({kLongKey, I32(6), 0, kLast, {}}), {all[4], all[5]},
           Leaf::empty({kCntKey, C("r"), 0, kLast, {}})},
          {.fanout = 2});

    // No entry has the empty key, so the status is 2, a different key found. The first leaf is
    // empty, so the answer already comes from the second one.
    ASSERT_EQ(find(&h_, kStrKey, S(""), 0), 2);
    ASSERT_TRUE(is_current(&h_, all[0]));
    for (size_t i = 1; i < all.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "forward to " << i);
        EXPECT_EQ(NEXTKEY(&h_), 0);
        EXPECT_TRUE(is_current(&h_, all[i]));
    }
    // The position belongs to kStrKey throughout, but the key number it rests on follows the
    // entries: after q it is kCntKey, and the step off the end moves it one further.
    EXPECT_EQ(NEXTKEY(&h_), -1);
    EXPECT_TRUE(is_empty_current(&h_));
    EXPECT_EQ(FGETINDX(&h_, kStrKey), kCntKey + 1);
    EXPECT_EQ(NEXTKEY(&h_), -1);
    EXPECT_EQ(FGETINDX(&h_, kStrKey), kCntKey + 2) << "each failed step adds one";

    // The test runs before the decrement, so i takes 5 down to 0 without the unsigned index
    // wrapping. The first step back must return to q, although two steps forward have failed.
    for (size_t i = all.size(); i-- > 0;) {
        SCOPED_TRACE(testing::Message() << "back to " << i);
        EXPECT_EQ(PREVKEY(&h_), 0);
        EXPECT_TRUE(is_current(&h_, all[i]));
    }
    EXPECT_EQ(PREVKEY(&h_), -1);
    EXPECT_TRUE(is_empty_current(&h_));
    EXPECT_EQ(FGETINDX(&h_, kStrKey), kStrKey - 1);
    EXPECT_EQ(NEXTKEY(&h_), 0) << "a step forward from before the start";
    EXPECT_TRUE(is_current(&h_, all[0]));
}

// A step saves the key it reaches in the position only when it fits the
// record's 244 bytes; a longer one is saved empty, and the step still
// makes the entry current.
TEST_P(Navigate, StepsSaveOnlyKeysThatFitThePosition) {
    // S() adds a NUL, so 243 letters make a 244-byte key that just fits and 244 letters make 245
    // bytes, one too many. The short key after them shows that saving works again.
    const std::vector<Item> all = {str("a", 1), str(std::string(243, 'm'), 2),
                                   str(std::string(244, 'n'), 3), str("z", 4)};
    build({all});
    ASSERT_EQ(find(&h_, kStrKey, S("a"), 1), 0);
    for (size_t i = 1; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(NEXTKEY(&h_), 0);
        EXPECT_TRUE(is_current(&h_, all[i]));
        const KRCURSOR* rec = XLOCKCURADR(&h_, kStrKey);
        // The whole field is copied, because the empty value is checked as 244 zero bytes:
        // anything left of the previous key would show. For a key that fits, only its own bytes
        // are compared.
        const Bytes saved(rec->curkey, rec->curkey + sizeof rec->curkey);
        if (all[i].key.size() <= sizeof rec->curkey)
            EXPECT_EQ(Bytes(saved.begin(), saved.begin() + static_cast<long>(all[i].key.size())),
                      all[i].key);
        else
            EXPECT_EQ(saved, Bytes(sizeof rec->curkey, 0)) << "saved as the empty value";
        // The record value is saved even when the key is not: after the step to the 'n' key it is
        // 3.
        EXPECT_EQ(FGETRCVAL(&h_, kStrKey), all[i].rcval);
    }
}

// Past the end of a last leaf that has entries, however many steps were
// taken, a step back reaches its last entry.
TEST_P(Navigate, StepBackAfterRepeatedStepsPastTheEnd) {
    build({{str("a", 1), str("b", 1)}});
    ASSERT_EQ(find(&h_, kStrKey, S("b"), 1), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(NEXTKEY(&h_), -1);
    EXPECT_EQ(PREVKEY(&h_), 0);
    EXPECT_TRUE(is_current(&h_, str("b", 1)));
}

// The removal leaves the position as the deletion does (on the entry
// before, deleted flag set); the steps go on from there.
TEST_P(Navigate, StepsAfterTheEntryAtThePositionWasDeleted) {
    const std::vector<Item> left = {str("a", 1), str("b", 1), str("c", 1)};
    const std::vector<Item> right = {str("d", 1), str("e", 1)};
    struct Case {
        Item removed;
        std::optional<Item> before, after;
    };
    // The four removals are one inside a leaf, the first entry of the tree, the first of the
    // second leaf and the last of the first leaf. The last two make one direction cross to the
    // other leaf.
    const Case cases[] = {
        {str("b", 1), str("a", 1), str("c", 1)},
        {str("a", 1), std::nullopt, str("b", 1)},
        {str("d", 1), str("c", 1), str("e", 1)},
        {str("c", 1), str("b", 1), str("d", 1)},
    };
    for (const Case& c : cases) {
        // The step uses up the state under test, so each removal and direction gets a fresh tree.
        for (bool forward : {false, true}) {
            SCOPED_TRACE(testing::Message() << reinterpret_cast<const char*>(c.removed.key.data())
                                            << (forward ? " forward" : " backward"));
            TreeShape t = build({left, right});
            ASSERT_EQ(find(&h_, kStrKey, c.removed.key, 1), 0);
            const int32_t leaf = FGETNDENUM(&h_, kStrKey);
            // The index is read before KRADJUST moves the position back, as it is needed both to
            // erase the entry and to check the move.
            const int16_t idx = FGETKEYNUM(&h_, kStrKey);
            std::vector<Item> rest = leaf == t.leaf(0) ? left : right;
            rest.erase(rest.begin() + idx);
            rewrite_leaf(&h_, leaf, rest);
            KRADJUST(&h_, 0);
            ASSERT_EQ(FGETDELFLAG(&h_, kStrKey), 1);
            // For the first entry of a leaf this is -1, an index that names no entry.
            ASSERT_EQ(FGETKEYNUM(&h_, kStrKey), idx - 1);

            const std::optional<Item>& want = forward ? c.after : c.before;
            // With b removed from index 1, the position rests on index 0. A step forward reaches
            // the new index 1, which is c, but a step back must give index 0 itself, which is a;
            // the deleted flag is what tells this from an ordinary step back to the entry before.
            EXPECT_EQ(forward ? NEXTKEY(&h_) : PREVKEY(&h_), want ? 0 : -1);
            if (want) {
                EXPECT_TRUE(is_current(&h_, *want));
            } else {
                EXPECT_TRUE(is_empty_current(&h_));
            }
            // The flag is cleared by a step that fails too, as when stepping back after a was
            // removed.
            EXPECT_EQ(FGETDELFLAG(&h_, kStrKey), 0);
        }
    }
}

class StaleNavigate : public TreeTest {
protected:
    // gtest constructs the fixture before it calls SetUp, so the mode is already in place there.
    StaleNavigate() { mode_ = 'S'; }
};

// In shared mode a stale position is found again by its key, record value
// and piece: the node and index it names are not used. The cursor is sent
// to the last entry of the tree, from where a step by node and index
// would find nothing.
TEST_P(StaleNavigate, StepFindsTheStalePositionByKey) {
    const std::vector<Item> p = pieces(kStrKey, S("p"), 7, {3, 3, 3, 3, 3});
    const Item a = str("a", 1), c = str("c", 1);
    // The data byte 0xFF means piece 127 and last piece. No higher piece number exists, so the
    // search after q5 has to raise the record value instead, from 5 to 6.
    const Item q5 = str("q", 5, 0xFF), q6 = str("q", 6);
    const Item smax = str("s", INT32_MAX, 0xFF);
    // For smax neither the piece nor the record value can be raised, so the search goes on at
    // "s\x01", the smallest string after "s". The negative record value shows that it does not
    // start at 0 there.
    const Item s1 = {kStrKey, S("s\x01"), -5, kLast, Bytes{'!'}};
    std::vector<Item> left = {a, c};
    left.insert(left.end(), p.begin(), p.end());
    const std::vector<Item> right = {q5, q6, smax, s1};
    struct Case {
        const char* name;
        Item from;
        std::optional<Item> removed;  // by another program, from the left leaf
        Item next;
        int16_t status;
    };
    // A step from a stale position returns the status of its search, not a plain 0. Piece 4 and q6
    // are found exactly and give 0; after a the search lands on another key and gives 2; s1 has
    // the key searched for but a greater record value and gives 1.
    const Case cases[] = {
        {"one-piece item", a, std::nullopt, c, 2},
        {"piece 3 searches piece 4", p[3], std::nullopt, p[4], 0},
        {"piece 127 searches the next record value", q5, std::nullopt, q6, 0},
        {"largest record value goes on at the next key", smax, std::nullopt, s1, 1},
        {"an entry before it was removed", c, a, p[0], 2},
        {"the entry itself was removed", c, c, p[0], 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The tree check is off because q5 and smax are single pieces numbered 127 with no pieces
        // before them.
        TreeShape t = build({left, right}, {.check = false});
        ASSERT_EQ(STRTREAD(&h_), 0);
        ASSERT_EQ(find(&h_, kStrKey, k.from.key, k.from.rcval, k.from.dbyte), 0);
        // The read is ended before the leaf is rewritten, so the change falls between two reads,
        // as one made by another program would.
        ASSERT_EQ(ENDREAD(&h_), 0);
        if (k.removed) {
            std::vector<Item> rest;
            for (const Item& it : left)
                if (it.key != k.removed->key || it.rcval != k.removed->rcval) rest.push_back(it);
            rewrite_leaf(&h_, t.leaf(0), rest);
        }
        FPUTNDENUM(&h_, kStrKey, t.leaf(1));
        FPUTKEYNUM(&h_, kStrKey, 3);
        // Setting the mark by hand makes the step search by key; the saved key, record value and
        // data byte still name k.from.
        FPUTUPDKEYINFO(&h_, kStrKey, 1);

        ASSERT_EQ(STRTREAD(&h_), 0);
        EXPECT_EQ(NEXTKEY(&h_), k.status);
        EXPECT_TRUE(is_current(&h_, k.next));
        EXPECT_EQ(FGETUPDKEYINFO(&h_, kStrKey), 0);
        // KRCURKEY reads by node and index, so this passes only if the step replaced the false
        // leaf and index set above.
        EXPECT_EQ(KRCURKEY(&h_), 0) << "the position is real again";
        EXPECT_TRUE(is_current(&h_, k.next));
        ASSERT_EQ(ENDREAD(&h_), 0);
    }
}

// A re-find that fails keeps the current entry and the stale mark, and
// leaves no request field on memory of the failed call.
TEST_P(StaleNavigate, FailedRefindKeepsTheCurrentEntry) {
    TreeShape t = build({{str("a", 1), str("c", 1)}, {str("e", 1)}});
    ASSERT_EQ(STRTREAD(&h_), 0);
    ASSERT_EQ(find(&h_, kStrKey, S("c"), 1), 0);
    ASSERT_EQ(ENDREAD(&h_), 0);
    // The root is damaged only after c has been found, since that search needs it. The step can
    // then fail only by descending from the root, which shows that it went by key and not by the
    // leaf chain.
    patch_node(&h_, t.root, [](NODEIMAGE& img) { img.level = 5; });
    FPUTUPDKEYINFO(&h_, kStrKey, 1);

    ASSERT_EQ(STRTREAD(&h_), 0);
    EXPECT_EQ(NEXTKEY(&h_), KR_DAMAGED);
    EXPECT_TRUE(is_current(&h_, str("c", 1)));
    // With the mark still set, a later step will search by key again instead of relying on the
    // node and index.
    EXPECT_EQ(FGETUPDKEYINFO(&h_, kStrKey), 1);
    ASSERT_EQ(ENDREAD(&h_), 0);
}

// A three-piece item straddling two leaves.
TEST_P(Navigate, GetDataJoinsThePiecesAndLeavesThePosition) {
    const std::vector<Item> k = pieces(kStrKey, S("k"), 3, {100, 100, 50});
    TreeShape t = build({{str("a", 1), k[0], k[1]}, {k[2], str("m", 1)}});
    const Bytes whole = concat(k);
    // The sizes are the whole item, one byte short, less than the first piece, and nothing. A
    // short buffer is no error: the status stays 0 and retdatalen still gives the full 250, so a
    // caller can see the cut by comparing it with reqdatalen. Only size 0 reports 0.
    for (int size : {250, 249, 60, 0}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(find(&h_, kStrKey, S("k"), 3), 0);
        Bytes buf(300, 0xEE);
        EXPECT_EQ(KRGETDATA(&h_, buf.data(), static_cast<int16_t>(size)), 0);
        const size_t copied = static_cast<size_t>(size);
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + copied, buf.begin()));
        EXPECT_EQ(std::count(buf.begin() + copied, buf.end(), 0xEE), 300 - size) << "nothing past the size";
        EXPECT_EQ(h_.reqdatalen, size);
        EXPECT_EQ(h_.retdatalen, size == 0 ? 0 : 250);
        if (size > 0) {
            EXPECT_EQ(h_.reqdbyte, k[2].dbyte) << "the data byte of the last piece read";
        }

        EXPECT_EQ(h_.reqkey, h_.curkeybuf);
        EXPECT_EQ(h_.reqrcval, 3);
        EXPECT_EQ(FGETNDENUM(&h_, kStrKey), t.leaf(0));
        EXPECT_EQ(FGETKEYNUM(&h_, kStrKey), 1);
        EXPECT_EQ(NEXTKEY(&h_), 0) << "the position stayed on piece 0";
        EXPECT_TRUE(is_current(&h_, k[1]));
    }
}

// KRGETDATA must stop at the first entry that does not continue the item, report KR_PIECEORDER,
// and keep and count what it has copied so far.
TEST_P(Navigate, GetDataReportsBrokenPieceOrder) {
    const std::vector<Item> b = pieces(kStrKey, S("b"), 3, {10, 10, 10});
    std::vector<Item> d = pieces(kStrKey, S("d"), 2, {10, 10, 10});
    d.erase(d.begin() + 1);  // piece 1 missing
    std::vector<Item> f = pieces(kStrKey, S("f"), 2, {10, 10, 10});
    f.pop_back();  // ends without its last piece; the next item's numbers go on
    std::vector<Item> k = pieces(kStrKey, S("k"), 2, {10, 10});
    k.pop_back();  // the tree ends before its last piece
    std::vector<Item> leaf2 = f;
    // g has the record value of f and the piece number that f lacks, so only the key shows that it
    // belongs to another item.
    leaf2.push_back(str("g", 2, kLast | 2));
    build({b, d, leaf2, k}, {.check = false});

    struct Case {
        const char* name;
        Item from;
        Bytes copied;
    };
    const Case cases[] = {
        {"starts on a later piece", b[2], b[2].data},
        {"a piece is missing", d[0], d[0].data},
        {"another item follows before the last piece", f[0], concat(f)},
        {"the tree ends before the last piece", k[0], k[0].data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(find(&h_, kStrKey, c.from.key, c.from.rcval, c.from.dbyte), 0);
        Bytes buf(300, 0xEE);
        EXPECT_EQ(KRGETDATA(&h_, buf.data(), 300), KR_PIECEORDER);
        // This is 20 for f, whose two pieces are joined before g stops the read, and 10 in the
        // other cases.
        EXPECT_EQ(h_.retdatalen, static_cast<int16_t>(c.copied.size()));
        EXPECT_TRUE(std::equal(c.copied.begin(), c.copied.end(), buf.begin()));
        EXPECT_EQ(buf[c.copied.size()], 0xEE) << "no other entry's data is joined";
        EXPECT_EQ(h_.reqrcval, c.from.rcval) << "the current entry is still the first one";
        EXPECT_EQ(KRCURKEY(&h_), 0);
        // After a failure the data byte is the first entry's again, whereas a successful call
        // leaves that of the last piece read.
        EXPECT_EQ(h_.reqdbyte, c.from.dbyte);
    }
}

struct ChainCase {
    const char* name;
    // Takes the built tree because the root and leaf numbers are known only after build.
    std::function<void(IDXFILE&, const TreeShape&)> damage;
    const char* from;  // the entry the position is taken on first
    enum Action { kNext, kPrev, kCurrent, kFind } action;
    const char* target;  // kFind only
};

// The leaves are {b}, empty, empty, {h}. A walk over empty leaves meets no entry to stop at, so a
// loop between leaves 1 and 2 would never end unless the walk itself is bounded.
TEST_P(Navigate, DamagedLeafChainsFailInBoundedTime) {
    auto node = [](size_t leaf, std::function<void(NODEIMAGE&)> fn) {
        // The leaf number and function are captured by value, since the damage runs long after
        // node() has returned.
        return [leaf, fn](IDXFILE& h, const TreeShape& t) { patch_node(&h, t.leaf(leaf), fn); };
    };
    // Leaves the tree whole and damages only the position, which then names an interior node as if
    // it were a leaf.
    auto on_root = [](IDXFILE& h, const TreeShape& t) { FPUTNDENUM(&h, kStrKey, t.root); };
    const ChainCase cases[] = {
        {"empty leaves loop forward", node(2, [](NODEIMAGE& i) { i.rightnde = 1; }), "b", ChainCase::kNext, ""},
        {"empty leaves loop backward", node(1, [](NODEIMAGE& i) { i.leftnde = 2; }), "h", ChainCase::kPrev, ""},
        {"search goes on into a looping chain", node(2, [](NODEIMAGE& i) { i.rightnde = 1; }), "b",
         ChainCase::kFind, "c"},
        {"sibling beyond the file", [](IDXFILE& h, const TreeShape& t) {
             int32_t past = h.nodecount + 2;
             patch_node(&h, t.leaf(1), [past](NODEIMAGE& i) { i.rightnde = past; });
         }, "b", ChainCase::kNext, ""},
        {"sibling is an interior node", [](IDXFILE& h, const TreeShape& t) {
             int32_t root = t.root;
             // Stepping back from h passes the empty leaf 2 first, and its left link then leads to
             // the root.
             patch_node(&h, t.leaf(2), [root](NODEIMAGE& i) { i.leftnde = root; });
         }, "h", ChainCase::kPrev, ""},
        {"position on an interior node, forward", on_root, "b", ChainCase::kNext, ""},
        {"position on an interior node, backward", on_root, "b", ChainCase::kPrev, ""},
        {"position on an interior node, current", on_root, "b", ChainCase::kCurrent, ""},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        TreeShape t = build({{str("b", 1)}, Leaf::empty(str("d", 1)), Leaf::empty(str("f", 1)),
                             {str("h", 1)}},
                            {.fanout = 2});
        // The position is taken while the tree is still whole, so that only the action itself can
        // meet the damage.
        ASSERT_EQ(find(&h_, kStrKey, S(c.from), 1), 0);
        c.damage(h_, t);
        // Read after the damage because on_root changes the node; what a failed step must keep is
        // the position it started from.
        const int32_t node = FGETNDENUM(&h_, kStrKey);
        const int16_t idx = FGETKEYNUM(&h_, kStrKey);
        int16_t rc = 0;
        switch (c.action) {
        case ChainCase::kNext: rc = NEXTKEY(&h_); break;
        case ChainCase::kPrev: rc = PREVKEY(&h_); break;
        case ChainCase::kCurrent: rc = KRCURKEY(&h_); break;
        case ChainCase::kFind: rc = find(&h_, kStrKey, S(c.target)); break;
        }
        EXPECT_EQ(rc, KR_DAMAGED);
        EXPECT_EQ(h_.status, KR_DAMAGED);
        // A find asks for a new entry instead of stepping from the old one, so its position is not
        // checked here.
        if (c.action != ChainCase::kFind) {
            EXPECT_EQ(FGETNDENUM(&h_, kStrKey), node) << "a failed step leaves the position";
            EXPECT_EQ(FGETKEYNUM(&h_, kStrKey), idx);
            EXPECT_TRUE(is_current(&h_, str(c.from, 1))) << "and the current entry";
        }
    }
}

// TEST_P bodies run only through an instantiation, so a new fixture class needs a line of its own
// here.
INSTANTIATE_TEST_SUITE_P(Orders, Navigate, ::testing::Values(1, 2), order_name);
INSTANTIATE_TEST_SUITE_P(Orders, StaleNavigate, ::testing::Values(1, 2), order_name);

}  // namespace

namespace {

// A step starts from where the last entry reached in the search buffer
// begins instead of walking the leaf's entry chain. Steps, finds, adds,
// deletes and changes of the position's own entry interleaved must give
// exactly what walking from the leaf's start gives: statuses, keys, data,
// cursor records and the search buffer.
class RememberedEntry : public nol::test::TempDir {
protected:
    // The defaulted comparison covers every field, so a field added here is compared between the
    // runs without further code.
    struct Snapshot {
        int16_t rc;
        std::vector<uint8_t> key, data, srchbuf;
        int32_t srchnode, rcval, ndenum;
        int16_t keyidx, indx;
        uint8_t delflag;
        bool operator==(const Snapshot&) const = default;
    };

    // Both runs draw the same numbers from the same seed, and no draw depends on a call's result,
    // so the nth snapshot of one run belongs to the same call as the nth of the other.
    std::vector<Snapshot> run(const std::string& name, bool walk_from_start) {
        const KEYDESC keys[] = {{1, KT_STRING, nullptr}, {0, 0, nullptr}};
        IDXFILE h{};
        EXPECT_EQ(BCREATE(&h, path(name).c_str(), 'E', 2, keys), 0);
        EXPECT_EQ(CSETFILE(&h, 0), 0);
        char key[16];
        uint32_t x = 7;
        auto pick = [&x](uint32_t range) {
            // Unsigned arithmetic wraps at 32 bits, and the low eight bits are dropped because
            // they repeat in short cycles. The first draw turns 7 into 3429651764, shifted to
            // 13397077, which modulo 1200 gives key k0277.
            x = x * 1103515245 + 12345;
            return (x >> 8) % range;
        };
        auto make_key = [&] { std::snprintf(key, sizeof key, "k%04u", pick(1200)); };
        for (int i = 0; i < 600; ++i) {
            make_key();
            // The status is not checked, as 600 draws from 1200 keys repeat some of them. Data
            // lengths of 1 to 10 give entries of different sizes, so where an entry begins cannot
            // be worked out from its index alone.
            CUNQADD(&h, 1, key, i, "0123456789", static_cast<int16_t>(1 + i % 10));
        }
        std::vector<Snapshot> out;
        uint8_t data[32];
        EXPECT_EQ(CFIRST(&h, 1, data, sizeof data), 0);
        for (int i = 0; i < 3000; ++i) {
            if (walk_from_start) nol::leaf_changed();
            // Clears the last call's data, so the snapshot shows only what this call wrote.
            std::memset(data, 0, sizeof data);
            int16_t rc = 0;
            // Of twenty draws, one each goes to find, add, delete by key, delete current and
            // change current, three step back and twelve step forward, so the position keeps
            // moving through the leaves between changes.
            switch (const uint32_t op = pick(20); op) {
            case 0:
                make_key();
                rc = CFIND(&h, 1, key, 0, data, sizeof data);
                break;
            case 1:
                make_key();
                rc = CUNQADD(&h, 1, key, -i, "ab", 2);
                break;
            case 2:
                make_key();
                rc = CDELETE(&h, 1, key, 0);
                break;
            case 3:
                rc = CDELCUR(&h, 1);
                break;
            case 4:
                rc = CCHGCUR(&h, 1, "xyz", 3);
                break;
            case 5: case 6: case 7:
                rc = CPREV(&h, 1, data, sizeof data);
                break;
            default:
                rc = CNEXT(&h, 1, data, sizeof data);
                // Starting again at the first entry keeps the steps going after the end; the
                // status recorded is then that of CFIRST.
                if (rc == -1) rc = CFIRST(&h, 1, data, sizeof data);
                break;
            }
            const KRCURSOR* c = h.cursor[1];
            // The values follow the order of the fields; key and srchbuf start empty and are
            // filled below.
            Snapshot s{rc, {}, {data, data + sizeof data}, {}, nol::g_srchbuf.ownernde,
                       c->rcval, c->ndenum, c->keyidx, c->indx, c->delflag};
            s.key.assign(h.curkeybuf, h.curkeybuf + sizeof h.curkeybuf);
            const auto* sb = reinterpret_cast<const uint8_t*>(&nol::g_srchbuf);
            // Copies the node image and spill area but not the owner's handle and descriptor,
            // which belong to a single run; the owner's node number is kept in srchnode.
            s.srchbuf.assign(sb, sb + KR_NODELEN + KR_SPILLLEN);
            out.push_back(std::move(s));
        }
        EXPECT_EQ(MCLOSE(&h), 0);
        return out;
    }
};

TEST_F(RememberedEntry, StepsGiveWhatWalkingFromTheLeafStartGives) {
    const std::vector<Snapshot> want = run("walk.idx", true);
    nol::test::expect_same_runs(run("mark.idx", false), want, "call");
}

}  // namespace
