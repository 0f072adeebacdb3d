// The walk rule of the cursor calls: a CNEXT or CPREV that does not move
// strictly on in entry order fails with -30 and puts the position back,
// so a walk ends on any file. Steps inside a leaf whose entries were found
// in order skip the comparison; they must give exactly what comparing
// every step gives.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "btree/tree_builder.h"
#include "index/cursorcalls.h"
#include "storage/nodecache.h"
#include "test_support.h"

namespace {

using namespace btree_test;

Item str(const std::string& k, int32_t rc) { return {kStrKey, S(k), rc, kLast, Bytes{'#'}}; }

class WalkOrder : public TreeTest {
protected:
    uint8_t buf_[64] = {};
    int16_t step(bool forward) {
        return forward ? CNEXT(&h_, kStrKey, buf_, sizeof buf_) : CPREV(&h_, kStrKey, buf_, sizeof buf_);
    }
};

// Leaves that lie about the order, alone or through a loop of links: a
// walk each way fails on the first step that does not move on, within as
// many steps as the file has entries and nodes, leaves the position on the
// entry it came from and no current entry. (CLAST itself fails where the
// step back from past the end already follows the loop.)
TEST_P(WalkOrder, AStepThatDoesNotMoveOnFailsAndPutsThePositionBack) {
    struct Case {
        const char* name;
        std::vector<std::vector<const char*>> leaves;
        bool loop;  // the last leaf links back to the first, both ways
        bool forward;
    };
    const Case cases[] = {
        {"5,1 then 3,4 and back, forward", {{"5", "1"}, {"3", "4"}}, true, true},
        {"5,1 then 3,4 and back, backward", {{"5", "1"}, {"3", "4"}}, true, false},
        {"sound leaves in a loop, forward", {{"1", "2"}, {"3", "4"}}, true, true},
        {"sound leaves in a loop, backward", {{"1", "2"}, {"3", "4"}}, true, false},
        {"an entry twice, forward", {{"1", "2", "2", "3"}}, false, true},
        {"an entry twice, backward", {{"1", "2", "2", "3"}}, false, false},
        {"a later leaf starts lower, forward", {{"1", "4"}, {"3", "5"}}, false, true},
        {"a later leaf starts lower, backward", {{"1", "4"}, {"3", "5"}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Leaf> leaves;
        for (const auto& keys : c.leaves) {
            Leaf leaf;
            for (const char* k : keys) leaf.entries.push_back(str(k, 1));
            leaves.push_back(leaf);
        }
        const TreeShape t = build(leaves, {.fanout = 2, .check = false});
        if (c.loop) {
            const int32_t first = t.leaf(0), last = t.leaf(leaves.size() - 1);
            patch_node(&h_, last, [first](NODEIMAGE& i) { i.rightnde = first; });
            patch_node(&h_, first, [last](NODEIMAGE& i) { i.leftnde = last; });
        }
        int16_t rc = c.forward ? CFIRST(&h_, kStrKey, buf_, sizeof buf_)
                               : CLAST(&h_, kStrKey, buf_, sizeof buf_);
        KRCURSOR before{};
        int steps = 0;
        while (rc == 0 && steps < 20) {
            before = *h_.cursor[kStrKey];
            rc = step(c.forward);
            ++steps;
        }
        EXPECT_EQ(rc, KR_DAMAGED);
        EXPECT_EQ(h_.status, KR_DAMAGED);
        EXPECT_LT(steps, 8) << "entries and nodes";
        if (steps > 0) {
            EXPECT_EQ(std::memcmp(h_.cursor[kStrKey], &before, sizeof before), 0)
                << "the position is where the failed step began";
        }
        EXPECT_EQ(h_.reqdatalen, 0);
        EXPECT_EQ(h_.retdatalen, 0);
        EXPECT_EQ(h_.curkeybuf[0], 0);
    }
}

// Sound leaves whose keys share a long prefix and whose record values fall
// as the keys rise: every step moves on by its key, inside a leaf and
// into the next, so a walk each way meets every entry.
TEST_P(WalkOrder, KeysThatDifferLateMoveOn) {
    const std::string p = "/a/prefix/longer/than/a/block/";
    build({Leaf{str(p + "1", 4), str(p + "2", 3)}, Leaf{str(p + "3", 2), str(p + "4", 1)}}, {.fanout = 2});
    for (bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        int16_t rc = forward ? CFIRST(&h_, kStrKey, buf_, sizeof buf_) : CLAST(&h_, kStrKey, buf_, sizeof buf_);
        int seen = 0;
        for (; rc == 0 && seen < 10; rc = step(forward)) ++seen;
        EXPECT_EQ(rc, KR_NOTFOUND);
        EXPECT_EQ(seen, 4);
    }
}

// Steps inside one leaf whose entries are in order, from states the
// general path reports or changes: an item whose only piece is not its
// first, an entry of another key number, a mode left set by the caller,
// the position's node past the file's end. Each step gives what it gives
// with no quick step.
TEST_P(WalkOrder, OddStatesStepAsTheGeneralPathDoes) {
    struct Case {
        const char* name;
        uint8_t keynum;
        const char* from;  // the entry the step starts on
        bool forward;
        void (*before)(IDXFILE*);
    };
    const Case cases[] = {
        {"onto an item without its first piece, forward", kStrKey, "c", true, [](IDXFILE*) {}},
        {"onto an item without its first piece, backward", kStrKey, "e", false, [](IDXFILE*) {}},
        {"back onto another key number's entry", kFoldKey, "x", false, [](IDXFILE*) {}},
        {"a search mode left set", kStrKey, "a", true, [](IDXFILE* h) { h->srchmode = 1; }},
        {"the node past the file's end", kStrKey, "a", true,
         [](IDXFILE* h) { h->nextnde = h->cursor[kStrKey]->ndenum; }},
    };
    struct Result {
        int16_t rc, status, srchmode, reqdatalen, retdatalen;
        std::vector<uint8_t> cursor, key, data;
        bool operator==(const Result&) const = default;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Result> runs;
        for (bool quick : {false, true}) {
            // A fresh file for every run.
            ASSERT_EQ(MCLOSE(&h_), 0);
            forget_search_buffer();
            std::remove(file_.c_str());
            ASSERT_EQ(BCREATE(&h_, file_.c_str(), 'E', static_cast<int16_t>(GetParam()), kTestKeys), 0);
            nol::allow_quick_steps(quick);
            // "d" is a last piece numbered 1 whose piece 0 is missing.
            Leaf leaf;
            for (const char* k : {"a", "b", "c"}) leaf.entries.push_back(str(k, 1));
            leaf.entries.push_back({kStrKey, S("d"), 1, static_cast<uint8_t>(kLast | 1), Bytes{'#'}});
            for (const char* k : {"e", "f"}) leaf.entries.push_back(str(k, 1));
            for (const char* k : {"x", "y"}) leaf.entries.push_back({kFoldKey, S(k), 1, kLast, Bytes{'#'}});
            build({leaf}, {.check = false});
            auto move = [&](bool forward) {
                return forward ? CNEXT(&h_, c.keynum, buf_, sizeof buf_)
                               : CPREV(&h_, c.keynum, buf_, sizeof buf_);
            };
            int16_t rc = CFIRST(&h_, c.keynum, buf_, sizeof buf_);
            while (std::strcmp(reinterpret_cast<const char*>(h_.curkeybuf), c.from) != 0 &&
                   (rc == 0 || rc == KR_PIECEORDER))
                rc = move(true);
            c.before(&h_);
            std::memset(buf_, 0, sizeof buf_);
            Result r{move(c.forward), h_.status, h_.srchmode, h_.reqdatalen, h_.retdatalen,
                     {}, {h_.curkeybuf, h_.curkeybuf + sizeof h_.curkeybuf}, {buf_, buf_ + sizeof buf_}};
            const auto* rec = reinterpret_cast<const uint8_t*>(h_.cursor[c.keynum]);
            r.cursor.assign(rec, rec + sizeof(KRCURSOR));
            runs.push_back(r);
        }
        nol::allow_quick_steps(true);
        EXPECT_TRUE(runs[0] == runs[1]);
    }
}

// The same calls on the same files, once as they come and once with the
// search buffer forgotten before every call, so that no step can take the
// leaf's order as known: every status, cursor record, current entry and
// data copy must agree. The files are sound, have leaves whose entries
// were swapped, or leaf links that loop, under three key types and both
// byte orders, with short keys or long ones that leave a leaf few entries;
// the calls walk both ways, add, delete, and overwrite the
// saved key or index of the position.
class KnownOrder : public nol::test::TempDir, public testing::WithParamInterface<int> {
protected:
    struct Snapshot {
        int16_t rc;
        std::vector<uint8_t> cursor, key, data;
        int32_t rcval;
        int16_t datalen, retdatalen, status, iostatus;
        int reqdata, reqkey;  // see where
        // Only where both runs read the same nodes: the search buffer and
        // the cache's order of reuse.
        std::vector<uint8_t> srchbuf;
        std::vector<int32_t> cache;
        bool operator==(const Snapshot&) const = default;
    };
    enum class Run { kPlain, kKnown, kGeneral };

    // Where a request pointer points: none (0), the caller's buffer (1),
    // into curkeybuf (2 + offset), elsewhere (-1).
    static int where(const IDXFILE& h, const void* p, const uint8_t* data) {
        const auto* b = static_cast<const uint8_t*>(p);
        if (b == nullptr) return 0;
        if (b == data) return 1;
        for (size_t i = 0; i < sizeof h.curkeybuf; ++i)
            if (b == h.curkeybuf + i) return 2 + static_cast<int>(i);
        return -1;
    }

    // The leaves in chain order.
    static std::vector<int32_t> leaves_of(IDXFILE* h) {
        NODEBUF b{};
        int32_t n = h->rootnde;
        EXPECT_EQ(NODEREAD(h, &b, n), 0);
        while (b.image.level > 0) {
            n = b.image.leftmost;
            EXPECT_EQ(NODEREAD(h, &b, n), 0);
        }
        std::vector<int32_t> out;
        for (int i = 0; n >= 0 && i < 10000; ++i, n = b.image.rightnde) {
            out.push_back(n);
            EXPECT_EQ(NODEREAD(h, &b, n), 0);
        }
        return out;
    }

    // Swaps the entries i and i + 1 of leaf n, keeping its size.
    static void swap_entries(IDXFILE* h, int32_t n, int i) {
        patch_node(h, n, [i](NODEIMAGE& img) {
            if (i + 1 >= img.nentries) return;
            uint8_t* e = img.entries;
            for (int k = 0; k < i; ++k) e += e[0] + 1;
            uint8_t* f = e + e[0] + 1;
            std::vector<uint8_t> a(e, f), b(f, f + f[0] + 1);
            std::memcpy(e, b.data(), b.size());
            std::memcpy(e + b.size(), a.data(), a.size());
        });
    }

    // Cases 0..17 on an exclusive file; from 18 on, strings of 0..2 and
    // 9..11 on a shared file, walked inside one read bracket.
    static int file_case() {
        return GetParam() < 18 ? GetParam() : (GetParam() - 18) % 3 + (GetParam() >= 21 ? 9 : 0);
    }
    static bool shared() { return GetParam() >= 18; }

    // kPlain forgets the search buffer before every call; kGeneral keeps
    // it but takes no quick step and compares every step.
    std::vector<Snapshot> run(const std::string& name, Run how) {
        const bool forget = how == Run::kPlain;
        nol::allow_quick_steps(how != Run::kGeneral);
        const int param = file_case();
        // Strings, counted keys and longs, each with every kind of file.
        static const uint8_t kTypes[] = {KT_STRING, KT_COUNTED, KT_LONG};
        const uint8_t type = kTypes[param / 3 % 3];
        // Long keys and data leave a few entries to a leaf, so that many
        // steps cross into the next one.
        const bool few = param >= 9;
        const KEYDESC keys[] = {{kStrKey, type, nullptr}, {0, 0, nullptr}};
        IDXFILE h{};
        EXPECT_EQ(BCREATE(&h, path(name).c_str(), 'E', static_cast<int16_t>(1 + param % 2), keys), 0);
        EXPECT_EQ(CSETFILE(&h, 0), 0);
        uint32_t x = static_cast<uint32_t>(param) * 2654435761u + 1;
        auto pick = [&x](uint32_t range) {
            x = x * 1103515245 + 12345;
            return (x >> 8) % range;
        };
        char key[128];
        auto make_key = [&] {
            const uint32_t v = pick(900);
            const int width = few ? 60 : 0;
            if (type == KT_LONG) {
                const int32_t n = static_cast<int32_t>(v) - 450;
                std::memcpy(key, &n, sizeof n);
            } else if (type == KT_COUNTED) {
                key[0] = static_cast<char>(std::snprintf(key + 1, sizeof key - 1, "k%-*u", width, v));
            } else {
                // Strings end at different bytes of a word; long ones share
                // a prefix longer than a block of bytes compared at once.
                std::snprintf(key, sizeof key, "%sk%04u%*s", few ? "/shared/path/of/many/keys/" : "", v,
                              width + static_cast<int>(v % 9), "");
            }
        };
        const std::string long_data(600, 'p');
        for (int i = 0; i < 500; ++i) {
            make_key();
            const bool pieces = i % 37 == 0;
            const int len = pieces ? 600 : few ? 100 : 1 + i % 10;
            CDUPADD(&h, kStrKey, key, i % 3, pieces || few ? long_data.data() : "0123456789",
                    static_cast<int16_t>(len));
        }
        const std::vector<int32_t> leaves = leaves_of(&h);
        switch (param % 3) {
        case 1:
            for (int i = 0; i < 4; ++i)
                swap_entries(&h, leaves[pick(static_cast<uint32_t>(leaves.size()))],
                             static_cast<int>(pick(6)));
            break;
        case 2: {
            const int32_t a = leaves[pick(static_cast<uint32_t>(leaves.size()))];
            const int32_t b = leaves[pick(static_cast<uint32_t>(leaves.size()))];
            patch_node(&h, a, [b](NODEIMAGE& img) { img.rightnde = b; });
            patch_node(&h, b, [a](NODEIMAGE& img) { img.leftnde = a; });
            break;
        }
        default:
            break;
        }
        if (shared()) {
            EXPECT_EQ(MCLOSE(&h), 0);
            EXPECT_EQ(BOPEN(&h, path(name).c_str(), 'S', 2, keys), 0);
            EXPECT_EQ(STRTREAD(&h), 0);
        }
        // Another file's calls between the steps take the search buffer
        // and cache buffers away.
        IDXFILE other{};
        EXPECT_EQ(BCREATE(&other, path(name + ".other").c_str(), 'E', 1, keys), 0);
        for (int i = 0; i < 40; ++i) {
            make_key();
            CDUPADD(&other, kStrKey, key, i, "o", 1);
        }
        std::vector<Snapshot> out;
        uint8_t data[48];
        for (int i = 0; i < 2500; ++i) {
            if (forget) forget_search_buffer();
            std::memset(data, 0, sizeof data);
            int16_t rc = 0;
            switch (pick(44)) {
            case 40:
                make_key();
                rc = CFIND(&other, kStrKey, key, 0, data, sizeof data);
                break;
            case 41:
                rc = CNEXT(&other, kStrKey, data, sizeof data);
                break;
            case 0:
                make_key();
                rc = CUNQADD(&h, kStrKey, key, -i, "ab", 2);
                break;
            case 1:
                rc = CDELCUR(&h, kStrKey);
                break;
            case 2:
                make_key();
                PUTCURKEY(&h, kStrKey, key);
                break;
            case 3:
                FPUTKEYNUM(&h, kStrKey, static_cast<int16_t>(pick(8)));
                break;
            case 4:
                rc = CFIRST(&h, kStrKey, data, sizeof data);
                break;
            case 5:
                rc = CLAST(&h, kStrKey, data, sizeof data);
                break;
            default:
                if (pick(3) == 0) {
                    rc = CPREV(&h, kStrKey, data, sizeof data);
                    if (rc == KR_NOTFOUND || rc == KR_DAMAGED) rc = CLAST(&h, kStrKey, data, sizeof data);
                } else {
                    rc = CNEXT(&h, kStrKey, data, sizeof data);
                    if (rc == KR_NOTFOUND || rc == KR_DAMAGED) rc = CFIRST(&h, kStrKey, data, sizeof data);
                }
                break;
            }
            const auto* c = reinterpret_cast<const uint8_t*>(h.cursor[kStrKey]);
            Snapshot s{rc, {}, {}, {data, data + sizeof data}, h.reqrcval, h.reqdatalen,
                       h.retdatalen, h.status, h.iostatus,
                       where(h, h.reqdata, data), where(h, h.reqkey, data), {}, {}};
            if (c != nullptr) s.cursor.assign(c, c + sizeof(KRCURSOR));
            s.key.assign(h.curkeybuf, h.curkeybuf + sizeof h.curkeybuf);
            if (!forget) {
                const auto* sb = reinterpret_cast<const uint8_t*>(&nol::g_srchbuf);
                s.srchbuf.assign(sb, sb + KR_NODELEN + KR_SPILLLEN);
                for (const KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext)
                    s.cache.push_back(b->bcbowner == &h ? b->bcbnode : -2 - b->bcbnode);
            }
            out.push_back(std::move(s));
        }
        if (shared()) {
            EXPECT_EQ(ENDREAD(&h), 0);
        }
        EXPECT_EQ(MCLOSE(&other), 0);
        EXPECT_EQ(MCLOSE(&h), 0);
        nol::allow_quick_steps(true);
        return out;
    }

    static std::vector<Snapshot> without_buffers(std::vector<Snapshot> v) {
        for (Snapshot& s : v) {
            s.srchbuf.clear();
            s.cache.clear();
        }
        return v;
    }
};

TEST_P(KnownOrder, StepsGiveWhatComparingEveryStepGives) {
    const std::vector<Snapshot> known = run("known.idx", Run::kKnown);
    nol::test::expect_same_runs(without_buffers(known), run("plain.idx", Run::kPlain), "call");
    nol::test::expect_same_runs(known, run("general.idx", Run::kGeneral), "call");
}

INSTANTIATE_TEST_SUITE_P(Orders, WalkOrder, ::testing::Values(1, 2), order_name);
INSTANTIATE_TEST_SUITE_P(Files, KnownOrder, ::testing::Range(0, 24));

}  // namespace
