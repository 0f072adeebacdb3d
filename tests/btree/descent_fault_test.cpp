// Descents that fail on damaged trees must leave the search buffer and the
// cache list as reading every level into the search buffer leaves them,
// and must not read outside the node images they scan.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "btree/node.h"
#include "storage/library.h"
#include "storage/nodecache.h"
#include "tree_builder.h"

namespace {

using namespace btree_test;

Item skey(const std::string& k, int32_t rc) { return {kStrKey, S(k), rc, kLast, Bytes{'#'}}; }

struct State {
    std::vector<std::pair<int32_t, int16_t>> cache;
    int32_t srchnode;
    std::vector<uint8_t> srchimage;
    int16_t lastcmp, lastkeycmp;  // of the last entry test, before the failure
    bool operator==(const State&) const = default;
};

State state_of(const IDXFILE* h) {
    State s{nol::test::cache_order(h), nol::g_srchbuf.ownernde, {}, h->lastcmp, h->lastkeycmp};
    const auto* img = reinterpret_cast<const uint8_t*>(&nol::g_srchbuf.image);
    s.srchimage.assign(img, img + KR_NODELEN);
    return s;
}

// Each level read into the search buffer and scanned there; a child
// number past the node slots fails without a read.
bool search_every_level(IDXFILE* h, const char* key) {
    auto read = [h](int32_t node) {
        return node >= 0 && node < h->nodecount && NODEREAD(h, &nol::g_srchbuf, node) == 0;
    };
    int32_t node = h->rootnde;
    if (!read(node)) return false;
    for (int level = nol::g_srchbuf.image.level; level > 0; --level) {
        node = SCANIPTR(&nol::g_srchbuf, kStrKey, key, 0, 0, h);
        if (!read(node)) return false;
    }
    int16_t idx = 0;
    return SCANLNDE(&nol::g_srchbuf, kStrKey, key, 0, 0, &idx, h) != nullptr;
}

struct Damage {
    const char* name;
    int levels;  // 2 or 3
    std::function<void(IDXFILE*, const TreeShape&)> apply;
    const char* target;
};

class FailedDescent : public nol::test::TempDir, public testing::WithParamInterface<int> {
protected:
    // A search that fails, a read of a leaf into a caller's buffer, and
    // the same search again: the state after each.
    std::vector<State> run(const Damage& d, bool reference, const std::string& name) {
        std::vector<State> out;
        EXPECT_EQ(KRBUFNUM(static_cast<int16_t>(GetParam())), 0);
        IDXFILE h{};
        EXPECT_EQ(BCREATE(&h, path(name).c_str(), 'E', 1, kTestKeys), 0);
        std::vector<Leaf> leaves;
        const int nleaves = d.levels == 2 ? 2 : 4;
        for (int i = 0; i < nleaves; ++i)
            leaves.push_back({skey(std::string(1, static_cast<char>('b' + 2 * i)), 1)});
        TreeShape t = build_tree(&h, leaves, {.fanout = 2});
        EXPECT_EQ(static_cast<int>(t.levels.size()), d.levels);
        d.apply(&h, t);
        forget_search_buffer();
        auto search = [&] {
            if (reference)
                EXPECT_FALSE(search_every_level(&h, d.target));
            else
                EXPECT_EQ(TREESRCH(&h, kStrKey, d.target, 0, 0), nullptr);
            out.push_back(state_of(&h));
        };
        search();
        NODEBUF mine{};
        EXPECT_EQ(NODEREAD(&h, &mine, t.leaf(1)), 0);
        search();
        EXPECT_EQ(MCLOSE(&h), 0);
        return out;
    }
};

TEST_P(FailedDescent, LeavesTheSearchBufferAndCacheOfReadingEveryLevel) {
    auto child_past_file = [](int level) {
        return [level](IDXFILE* h, const TreeShape& t) {
            const int32_t past = h->nodecount + 3;
            patch_node(h, t.levels[static_cast<size_t>(level)][0],
                       [past](NODEIMAGE& i) { i.leftmost = past; });
        };
    };
    const Damage cases[] = {
        {"root's child beyond the file", 2, child_past_file(1), "a"},
        {"level-1 child beyond the file", 3, child_past_file(1), "a"},
        {"root's child beyond the file, three levels", 3, child_past_file(2), "a"},
        {"root claims 144 entries", 2,
         [](IDXFILE* h, const TreeShape& t) {
             patch_node(h, t.root, [](NODEIMAGE& i) { i.nentries = 144; });
         },
         "a"},
    };
    int n = 0;
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        const std::string tag = std::to_string(n++);
        const std::vector<State> want = run(d, true, "ref" + tag + ".idx");
        const std::vector<State> got = run(d, false, "got" + tag + ".idx");
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].srchnode, want[i].srchnode) << "search " << i;
            EXPECT_TRUE(got[i].srchimage == want[i].srchimage) << "search " << i;
            EXPECT_TRUE(got[i].cache == want[i].cache) << "search " << i;
            EXPECT_EQ(got[i].lastcmp, want[i].lastcmp) << "search " << i;
            EXPECT_EQ(got[i].lastkeycmp, want[i].lastkeycmp) << "search " << i;
        }
    }
    EXPECT_EQ(KRBUFNUM(10), 0);
}

INSTANTIATE_TEST_SUITE_P(Buffers, FailedDescent, testing::Values(0, 3, 10));

// A segmented key whose string segment has no NUL is measured by the
// compare up to 255 bytes on. Scanned in the search buffer that stops in
// the zeroed spill area; an interior node must never be scanned where such
// a measure can run past the end of its image.
class SegmentedInterior : public nol::test::TempDir {};

TEST_F(SegmentedInterior, UnterminatedSegmentAtTheEndOfTheImage) {
    ASSERT_EQ(KRBUFNUM(10), 0);
    static const SEGDESC segs[] = {{KT_ISTRING, 1, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    const KEYDESC keys[] = {{1, KT_SEGMENTED, segs}, {0, 0, nullptr}};
    IDXFILE h{};
    ASSERT_EQ(BCREATE(&h, path("seg.idx").c_str(), 'E', 1, keys), 0);
    auto seg = [](const std::string& s) { return Seg({S(s)}); };
    TreeShape t = build_tree(&h, {{Item{1, seg("b"), 1, kLast, Bytes{'#'}}},
                                  {Item{1, seg("d"), 1, kLast, Bytes{'#'}}}},
                             {.fanout = 2});
    ASSERT_EQ(t.levels.size(), 2u);
    // Three entries of key number 0 (they sort first and are never
    // compared), then one of key number 1 ending at the last byte but one;
    // its segment and the byte after it hold no NUL.
    patch_node(&h, t.root, [](NODEIMAGE& img) {
        uint8_t* e = img.entries;
        std::memset(e, 'A', KR_ENTRYAREA);
        for (int i = 0; i < 3; ++i, e += 256) {
            e[0] = 255;
            e[1] = 0;
        }
        const int size = static_cast<int>(reinterpret_cast<uint8_t*>(&img) + KR_NODELEN - 1 - e);
        e[0] = static_cast<uint8_t>(size - 1);
        e[1] = 1;
        e[7] = static_cast<uint8_t>(size - 7 - 4 - 1);  // the counted length fits the entry
        img.nentries = 4;
        img.freebytes = 1;
    });
    forget_search_buffer();
    const Bytes target = seg("zz");
    EXPECT_EQ(TREESRCH(&h, 1, target.data(), 0, 0), nullptr);
    EXPECT_EQ(MCLOSE(&h), 0);
}

// Damage met deep in the engine is recorded where it was found, so that a
// -30 at the surface can be traced to the test that failed.
class DamageRecord : public nol::test::TempDir {};

TEST_F(DamageRecord, NamesWhereTheEngineFoundTheDamage) {
    ASSERT_EQ(KRBUFNUM(10), 0);
    IDXFILE h{};
    ASSERT_EQ(BCREATE(&h, path("rec.idx").c_str(), 'E', 1, kTestKeys), 0);
    TreeShape t = build_tree(&h, {{skey("b", 1)}, {skey("d", 1)}}, {.fanout = 2});
    ASSERT_EQ(t.levels.size(), 2u);
    patch_node(&h, t.root, [](NODEIMAGE& i) { i.nentries = 144; });
    forget_search_buffer();
    uint64_t before = 0;
    {
        NOL_API_GUARD;
        before = nol::last_damage().count;
    }
    EXPECT_EQ(CFIND(&h, kStrKey, "b", 1, nullptr, 0), KR_DAMAGED);
    {
        NOL_API_GUARD;
        const nol::DamageSite& d = nol::last_damage();
        EXPECT_GT(d.count, before);
        EXPECT_EQ(d.status, KR_DAMAGED);
        ASSERT_NE(d.file, nullptr);
        EXPECT_NE(std::string(d.file).find("btree/"), std::string::npos) << d.file;
        EXPECT_GT(d.line, 0u);
    }
    EXPECT_EQ(MCLOSE(&h), 0);
}

}  // namespace
