// The bulk build: a new file from the leaf entries of an old one, read
// slot by slot, whatever became of its interior nodes, links and free
// list; in both byte orders.
#include <noldb3.h>

#include <filesystem>
#include <fstream>

#include "btree/tree_builder.h"
#include "index/maintenance.h"

namespace {

using namespace btree_test;

Item one(uint8_t keynum, Bytes key, int32_t rcval, const std::string& data) {
    return Item{keynum, std::move(key), rcval, kLast, Bytes(data.begin(), data.end())};
}

std::vector<Item> concat(std::initializer_list<std::vector<Item>> parts) {
    std::vector<Item> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes joined(const std::vector<Item>& parts) {
    Bytes d;
    for (const Item& p : parts) d.insert(d.end(), p.data.begin(), p.data.end());
    return d;
}

class BulkBuild : public TreeTest {
protected:
    // The tree's leaves: an item in three pieces runs from leaf 1 into
    // leaf 2, and the last leaf is empty.
    void SetUp() override {
        TreeTest::SetUp();
        out_ = path("new.idx");
        m_ = pieces(kStrKey, S("m"), 7, {200, 200, 50});
        leaves_ = {Leaf{one(kStrKey, S("a"), 1, "first"), one(kStrKey, S("b"), 2, "")},
                   Leaf{one(kStrKey, S("c"), 3, "third"), m_[0], m_[1]},
                   Leaf{m_[2], one(kLongKey, I32(5), -9, "minus nine"), one(kCntKey, C("x"), 70000, "x")},
                   Leaf::empty(one(kCntKey, C("zz"), 0, ""))};
    }
    std::vector<Item> items() const {
        std::vector<Item> all;
        for (const Leaf& l : leaves_) all.insert(all.end(), l.entries.begin(), l.entries.end());
        return item_set(all);
    }
    void close_old() { ASSERT_EQ(MCLOSE(&h_), 0); }
    // Opens the new file and checks it is sound and holds `want`; with
    // `whole_items` false an item may lack pieces that were lost.
    void expect_new_file(IDXFILE* n, const std::vector<Item>& want, bool whole_items = true) {
        ASSERT_EQ(BOPEN(n, out_.c_str(), 'E', 2, kTestKeys), 0);
        nol::CheckOptions opt;
        opt.pieces = whole_items;
        nol::TreeReport r = nol::check_structure(n, opt);
        EXPECT_TRUE(r.sound()) << nol::describe(r);
        EXPECT_EQ(r.unreachable, 0);
        EXPECT_EQ(item_set(raw_leaf_items(out_)), want);
    }

    std::string out_;
    std::vector<Item> m_;
    std::vector<Leaf> leaves_;
};

TEST_P(BulkBuild, LeavesOfADamagedTreeBecomeASoundOneWithTheHeaderValues) {
    TreeShape shape = build(leaves_);
    ASSERT_EQ(CSETREC(&h_, 777), 0);
    ASSERT_EQ(CSETCNT(&h_, 55), 0);
    ASSERT_EQ(CSETCUST(&h_, "custom!", 7), 0);
    // Interior nodes zeroed but the root, which looks free; leaf links cut.
    for (size_t l = 1; l + 1 < shape.levels.size(); ++l)
        for (int32_t n : shape.levels[l]) patch_node(&h_, n, [](NODEIMAGE& img) { img = NODEIMAGE{}; });
    patch_node(&h_, shape.root, [](NODEIMAGE& img) { img.level = -1; img.rightnde = 999; });
    patch_node(&h_, shape.leaf(0), [](NODEIMAGE& img) { img.rightnde = 12345; });
    patch_node(&h_, shape.leaf(2), [](NODEIMAGE& img) { img.leftnde = -1; img.rightnde = -1; });
    close_old();
    ASSERT_EQ(CBUILD(file_.c_str(), out_.c_str(), nullptr), 0);
    // The new file is made whole before anyone uses it: no journal gathers
    // its nodes, and none is left beside it.
    EXPECT_FALSE(std::filesystem::exists(out_ + ".jnl"));

    IDXFILE n{};
    expect_new_file(&n, items());
    EXPECT_EQ(std::memcmp(n.byteorder, GetParam() == 1 ? kLow : kHigh, 4), 0);
    EXPECT_EQ(n.nextrec, 777);
    EXPECT_EQ(n.usercount, 55);
    ASSERT_EQ(n.customlen, 7);
    EXPECT_EQ(std::memcmp(n.custom, "custom!", 7), 0);
    for (const KEYDESC* kd = kTestKeys; kd->kd_keynum != 0; ++kd) EXPECT_EQ(n.keytype[kd->kd_keynum], kd->kd_keytype);
    for (int k = 26; k < KR_LOCKKEY; ++k) EXPECT_EQ(n.keytype[k], 0) << k;
    EXPECT_EQ(n.keytype[KR_LOCKKEY], KT_COUNTED);

    // The item that spanned two leaves comes back whole, and record
    // values read as they were stored.
    uint8_t buf[1024];
    ASSERT_EQ(CFIND(&n, kStrKey, "m", 7, buf, sizeof buf), 0);
    ASSERT_EQ(n.reqdatalen, 450);
    EXPECT_EQ(Bytes(buf, buf + 450), joined(m_));
    const int32_t five = 5;
    ASSERT_EQ(CFIND(&n, kLongKey, &five, -9, buf, sizeof buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "minus nine");
    EXPECT_EQ(MCLOSE(&n), 0);
}

TEST_P(BulkBuild, AHalfDoneSplitLeavesEveryEntryOnceAndKeepsTheFirstOfTwoVersions) {
    // A split cut off after the new right node was written: the old leaf
    // still holds its right half. One entry was changed in between.
    const Item old_e = one(kStrKey, S("e"), 5, "old"), new_e = one(kStrKey, S("e"), 5, "newer");
    const Item a = one(kStrKey, S("a"), 1, "A"), b = one(kStrKey, S("b"), 2, "B"), d = one(kStrKey, S("d"), 4, "D");
    TreeShape shape = build({Leaf{a, b, m_[0], m_[1], old_e}, Leaf{b, m_[1], m_[2], d, new_e}},
                            BuildOptions{3, false});
    close_old();
    nol::BuildStats stats;
    ASSERT_EQ(nol::bulk_build(file_.c_str(), out_.c_str(), {}, &stats), 0);
    EXPECT_EQ(stats.duplicates, 2);
    EXPECT_EQ(stats.conflicts, 1);
    EXPECT_EQ(stats.entries, 7);
    ASSERT_EQ(stats.notes.size(), 1u);
    const nol::EntryNote& note = stats.notes[0];
    EXPECT_EQ(note.kind, nol::EntryNote::Kind::Conflict);
    EXPECT_EQ(note.slot, shape.leaf(1));
    EXPECT_EQ(note.rcval, 5);
    EXPECT_EQ(note.kept_data, old_e.data);
    EXPECT_EQ(note.dropped_data, new_e.data);

    IDXFILE n{};
    expect_new_file(&n, item_set(concat({{a, b, d, old_e}, m_})));
    uint8_t buf[1024];
    EXPECT_EQ(CFIND(&n, kStrKey, "m", 7, buf, sizeof buf), 0);
    EXPECT_EQ(n.reqdatalen, 450);
    EXPECT_EQ(MCLOSE(&n), 0);
}

TEST_P(BulkBuild, ADamagedLeafIsCopiedUpToItsFaultAndTheOtherLeavesWhole) {
    struct Case {
        const char* what;
        std::function<void(NODEIMAGE&)> damage;
        size_t kept;  // entries of leaf 1 before the fault
    };
    const std::vector<Case> cases = {
        {"key number 31", [](NODEIMAGE& img) { img.entries[img.entries[0] + 1 + 1] = 31; }, 1},
        {"key number 0", [](NODEIMAGE& img) { img.entries[img.entries[0] + 1 + 1] = 0; }, 1},
        {"empty entry within the count", [](NODEIMAGE& img) { img.nentries = 5; }, 3},
        {"144 entries", [](NODEIMAGE& img) { img.nentries = 144; }, 0},
        // The key's NUL overwritten: the string runs through the data.
        {"key past its entry", [](NODEIMAGE& img) { img.entries[img.entries[0] + 1 + 8] = 'x'; }, 1},
    };
    TreeShape shape = build(leaves_);
    close_old();
    const Bytes pristine = nol::test::read_file(file_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(pristine.data()), static_cast<std::streamsize>(pristine.size()));
        ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 2, kTestKeys), 0);
        patch_node(&h_, shape.leaf(1), c.damage);
        close_old();
        std::filesystem::remove(out_);
        nol::BuildStats stats;
        EXPECT_EQ(nol::bulk_build(file_.c_str(), out_.c_str(), {}, &stats), KR_DAMAGED);
        EXPECT_EQ(stats.bad_leaves, 1);
        ASSERT_EQ(stats.notes.size(), 1u);
        EXPECT_EQ(stats.notes[0].slot, shape.leaf(1));
        std::vector<Item> want;
        for (size_t i = 0; i < leaves_.size(); ++i)
            for (size_t j = 0; j < leaves_[i].entries.size(); ++j)
                if (i != 1 || j < c.kept) want.push_back(leaves_[i].entries[j]);
        IDXFILE n{};
        expect_new_file(&n, item_set(want), false);
        EXPECT_EQ(MCLOSE(&n), 0);
    }
}

TEST_P(BulkBuild, AnOldFileThatCannotBeReadCreatesNothingAndANewNameMustBeNew) {
    close_old();
    EXPECT_EQ(CBUILD(path("missing.idx").c_str(), out_.c_str(), nullptr), KR_OLDFILE);
    EXPECT_FALSE(std::filesystem::exists(out_));
    std::ofstream(path("short.idx"), std::ios::binary) << std::string(100, 'x');
    EXPECT_EQ(CBUILD(path("short.idx").c_str(), out_.c_str(), nullptr), KR_OLDFILE);
    EXPECT_FALSE(std::filesystem::exists(out_));

    std::ofstream(out_, std::ios::binary) << "keep me";
    EXPECT_EQ(CBUILD(file_.c_str(), out_.c_str(), nullptr), KR_NEWFILE);
    std::ifstream in(out_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

TEST_P(BulkBuild, AddAllRefusesAHandleThatIsNotOpenOrReadOnly) {
    NODEBUF leaf = node_with(0, 0, {leaf_entry_bytes(&h_, one(kStrKey, S("q"), 1, "q"))});
    IDXFILE closed{};
    EXPECT_EQ(ADDALL(&leaf.image, &closed), KR_NOTOPEN);
    close_old();
    ASSERT_EQ(BOPEN(&h_, file_.c_str(), 'E', 1, kTestKeys), 0);
    EXPECT_EQ(ADDALL(&leaf.image, &h_), KR_READONLY);
}

INSTANTIATE_TEST_SUITE_P(Orders, BulkBuild, ::testing::Values(1, 2), order_name);

}  // namespace
