// The tree check: items whose pieces are out of order are found and copied
// whole, as far as they remain, into a side file; the walk ends on any
// file; the examined file is never changed.
#include <noldb3.h>

#include <filesystem>

#include "btree/tree_builder.h"
#include "index/maintenance.h"

namespace {

using namespace btree_test;

Item one(uint8_t keynum, Bytes key, int32_t rcval, const std::string& data) {
    return Item{keynum, std::move(key), rcval, kLast, Bytes(data.begin(), data.end())};
}

Bytes joined(std::initializer_list<const Item*> parts) {
    Bytes d;
    for (const Item* p : parts) d.insert(d.end(), p->data.begin(), p->data.end());
    return d;
}

class TreeCheck : public TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        side_ = path("side.idx");
    }
    // Closes the built file and runs the check on it.
    int16_t check() {
        EXPECT_EQ(MCLOSE(&h_), 0);
        before_ = nol::test::read_file(file_);
        int16_t rc = CCHECK(file_.c_str(), side_.c_str());
        EXPECT_EQ(nol::test::read_file(file_), before_) << "the examined file changed";
        return rc;
    }
    std::vector<Item> side_items() { return item_set(raw_leaf_items(side_)); }

    std::string side_;
    Bytes before_;
};

TEST_P(TreeCheck, ASoundFileGivesNothingAndAnEmptySideFile) {
    auto m = pieces(kStrKey, S("m"), 1, {200, 200, 10});
    build({Leaf{one(kStrKey, S("a"), 1, "a"), m[0], m[1]}, Leaf{m[2], one(kLongKey, I32(3), 3, "")}});
    EXPECT_EQ(check(), 0);
    EXPECT_TRUE(side_items().empty());
    EXPECT_FALSE(std::filesystem::exists(side_ + ".jnl"));
}

TEST_P(TreeCheck, EveryRemainingPieceOfADamagedItemGoesToTheSideFileInOrder) {
    // m lost its middle piece; n, just after it, lost its first; p lost
    // its last. Sound items around them stay out of the side file.
    auto m = pieces(kStrKey, S("m"), 1, {200, 200, 10, 20});
    auto n = pieces(kStrKey, S("m"), 2, {100, 100, 30});
    auto p = pieces(kCntKey, C("p"), -4, {150, 150, 150});
    build({Leaf{one(kStrKey, S("a"), 1, "a"), m[0], m[2]},
           Leaf{m[3], n[1], n[2], one(kStrKey, S("z"), 1, "z")},
           Leaf{p[0], p[1], one(kCntKey, C("q"), 1, "q")}},
          BuildOptions{3, false});
    EXPECT_EQ(check(), KR_DAMAGEDKEY);

    IDXFILE s{};
    ASSERT_EQ(BOPEN(&s, side_.c_str(), 'E', 1, kTestKeys), 0);
    EXPECT_EQ(std::memcmp(s.byteorder, kLow, 4), 0) << "low byte first in either order";
    nol::TreeReport r = nol::check_structure(&s);
    EXPECT_TRUE(r.sound()) << nol::describe(r);
    EXPECT_EQ(r.items, 3);
    static uint8_t buf[4096];
    ASSERT_EQ(CFIND(&s, kStrKey, "m", 1, buf, sizeof buf), 0);
    EXPECT_EQ(Bytes(buf, buf + s.reqdatalen), joined({&m[0], &m[2], &m[3]}));
    ASSERT_EQ(CFIND(&s, kStrKey, "m", 2, buf, sizeof buf), 0);
    EXPECT_EQ(Bytes(buf, buf + s.reqdatalen), joined({&n[1], &n[2]}));
    const Bytes pk = C("p");
    ASSERT_EQ(CFIND(&s, kCntKey, pk.data(), -4, buf, sizeof buf), 0);
    EXPECT_EQ(Bytes(buf, buf + s.reqdatalen), joined({&p[0], &p[1]}));
    EXPECT_EQ(MCLOSE(&s), 0);
}

TEST_P(TreeCheck, AWalkThatKeepsFailingEnds) {
    // The first leaf's right link names no node: the walk goes on past it
    // by value. Then a loop of links, which would send it round forever.
    TreeShape shape = build({Leaf{one(kStrKey, S("a"), 1, "a")}, Leaf{one(kStrKey, S("b"), 1, "b")},
                             Leaf{one(kStrKey, S("c"), 1, "c")}});
    patch_node(&h_, shape.leaf(0), [](NODEIMAGE& img) { img.rightnde = 4000; });
    patch_node(&h_, shape.leaf(2), [&](NODEIMAGE& img) { img.rightnde = shape.leaf(1); });
    IDXFILE probe{};
    ASSERT_EQ(MCLOSE(&h_), 0);
    ASSERT_EQ(BOPEN(&probe, file_.c_str(), 'E', 1, kTestKeys), 0);
    int calls = 0;
    nol::WalkStats st = nol::walk_items(&probe, [&](const nol::DamagedItem&) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_GE(st.failed_steps, 1);
    EXPECT_GE(st.items, 3);
    EXPECT_EQ(MCLOSE(&probe), 0);
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, kTestKeys), 0);
    EXPECT_EQ(check(), KR_DAMAGEDKEY);
}

TEST_P(TreeCheck, AnExistingSideFileIsRefusedAndTheExaminedFileClosed) {
    build({Leaf{one(kStrKey, S("a"), 1, "a")}});
    std::ofstream(side_) << "mine";
    EXPECT_EQ(check(), KR_EXISTS);
    IDXFILE again{};
    EXPECT_EQ(BOPEN(&again, file_.c_str(), 'E', 2, kTestKeys), 0) << "still held by the check";
    EXPECT_EQ(MCLOSE(&again), 0);
    EXPECT_EQ(CCHECK(path("missing.idx").c_str(), path("side2.idx").c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(path("side2.idx")));
}

INSTANTIATE_TEST_SUITE_P(Orders, TreeCheck, ::testing::Values(1, 2), order_name);

}  // namespace
