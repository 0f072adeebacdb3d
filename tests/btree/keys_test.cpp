// Key types: order, length, copy and next value of every type, including
// segmented keys and damaged values.
#include <gtest/gtest.h>
#include <noldb3.h>

#include <climits>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "key_values.h"

namespace {

using namespace btree_test;

constexpr int16_t kSegKey = 4;  // key number that carries a segment list

// (string descending, short ascending), the list of the order examples.
const SEGDESC kStrDescShort[] = {seg(KT_STRING, true), seg(KT_SHORT), kSegEnd};
// (short, string): the last segment is a string.
const SEGDESC kShortStr[] = {seg(KT_SHORT), seg(KT_STRING), kSegEnd};

class KeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        h = new_handle();
        h->keytype[kSegKey] = KT_SEGMENTED;
        h->keysegs[kSegKey] = kStrDescShort;
    }
    int cmp(uint8_t type, const Bytes& a, const Bytes& b) {
        return KRKEYCMP(h.get(), kSegKey, type, a.data(), b.data());
    }
    std::unique_ptr<IDXFILE> h;
};

struct OrderCase {
    uint8_t type;
    Bytes a, b;
    int want;  // sign of a against b
};

TEST_F(KeyTest, OrderOfEveryType) {
    std::vector<OrderCase> cases = {
        {KT_STRING, S("ab"), S("abc"), -1},
        {KT_STRING, S("abc"), S("abc"), 0},
        {KT_STRING, S(""), S("a"), -1},
        {KT_STRING, S("z"), S("\x80"), -1},  // bytes 128..255 after ASCII
        {KT_STRING, S("\xFF"), S("\x80"), 1},
        {KT_STRING, S("abc"), S("ab\xC8"), -1},
        {KT_STRING, S("ABC"), S("abc"), -1},
        {KT_ISTRING, S("abc"), S("ABC"), 0},
        {KT_ISTRING, S("_"), S("a"), -1},
        {KT_ISTRING, S("_"), S("A"), -1},  // letters fold to lower case
        {KT_ISTRING, S("a"), S("Z"), -1},
        {KT_ISTRING, S("ab"), S("ABC"), -1},
        {KT_ISTRING, S("\xC4"), S("\xE4"), -1},  // nothing beyond ASCII folds
        {KT_ISTRING, S("["), S("a"), -1},
        {32 + KT_ISTRING, S("abc"), S("ABC"), 0},  // only type & 31 counts
        {KT_SHORT, I16(-30000), I16(30000), -1},
        {KT_SHORT, I16(-1), I16(0), -1},
        {KT_SHORT, I16(7), I16(7), 0},
        {KT_SHORT2, I16(-30000), I16(30000), -1},
        {KT_SHORT2, I16(INT16_MAX), I16(INT16_MIN), 1},
        {KT_LONG, I32(-2000000000), I32(2000000000), -1},
        {KT_LONG, I32(INT32_MIN), I32(INT32_MAX), -1},
        {KT_LONG, I32(65536), I32(1), 1},
        {KT_SEGMENTED, Seg({S("b"), I16(1)}), Seg({S("a"), I16(1)}), -1},  // descending
        {KT_SEGMENTED, Seg({S("a"), I16(1)}), Seg({S("a"), I16(2)}), -1},
        {KT_SEGMENTED, Seg({S("ab"), I16(9)}), Seg({S("a"), I16(1)}), -1},
        {KT_SEGMENTED, Seg({S("a")}), Seg({S("a"), I16(7)}), 0},  // partial value
        {KT_SEGMENTED, Seg({S("a"), I16(7)}), Seg({S("a"), I16(7)}), 0},
    };
    for (uint8_t t : std::initializer_list<uint8_t>{KT_COUNTED, 16, 17, 18, 19, 20}) {
        cases.push_back({t, C(""), C(std::string(1, '\0')), -1});  // length 0 first
        cases.push_back({t, C(""), C("a"), -1});
        cases.push_back({t, C("ab"), C(std::string("ab\0", 3)), -1});
        cases.push_back({t, C("b"), C("ab"), 1});
        cases.push_back({t, C("\x80"), C("\x7F"), 1});
        cases.push_back({t, C("ab"), C("ab"), 0});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const OrderCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ", type " + std::to_string(c.type));
        EXPECT_EQ(sign(cmp(c.type, c.a, c.b)), c.want);
        EXPECT_EQ(sign(cmp(c.type, c.b, c.a)), -c.want);
    }
    EXPECT_EQ(h->pendstatus, 0);  // no case had a type without layout
}

TEST_F(KeyTest, LengthOfEveryType) {
    struct {
        uint8_t type;
        Bytes v;
        int len;
    } cases[] = {
        {KT_STRING, S("abc"), 4},    {KT_ISTRING, S(""), 1},      {KT_COUNTED, C("abc"), 4},
        {18, C(""), 1},              {KT_SHORT, I16(1), 2},       {KT_SHORT2, I16(1), 2},
        {KT_LONG, I32(1), 4},        {KT_SEGMENTED, Seg({S("a"), I16(1)}), 5},
        {KT_SEGMENTED + 32, C("x"), 2},  {6, S("abc"), 0},        {KR_SEGEND, S("abc"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        EXPECT_EQ(_KRKEYLEN(c.type, c.v.data()), c.len);
        h->keytype[1] = c.type;
        EXPECT_EQ(KRKEYLEN(h.get(), 1, c.v.data()), c.len);
    }
    EXPECT_EQ(_KRKEYLEN(KT_STRING, nullptr), 0);
}

// Types without layout: length 0, nothing copied, no next value, and a
// comparison that reports equality and marks the handle.
TEST_F(KeyTest, TypesWithoutLayout) {
    std::vector<uint8_t> types = {6, 7, 38};
    for (uint8_t t = 9; t <= 15; ++t) types.push_back(t);
    for (uint8_t t = 21; t <= 31; ++t) types.push_back(t);
    for (uint8_t t : types) {
        SCOPED_TRACE("type " + std::to_string(t));
        h->status = 0;
        h->pendstatus = 0;
        h->reqkeynum = 0;
        h->keytype[3] = t;
        EXPECT_EQ(KRKEYCMP(h.get(), 3, t, S("a").data(), S("b").data()), 0);
        EXPECT_EQ(h->status, -1);
        EXPECT_EQ(h->pendstatus, 1);
        EXPECT_EQ(h->reqkeynum, 3);
        Bytes src = S("abc"), dest(8, 0xEE), v = S("abc");
        EXPECT_EQ(_KRKEYLEN(t, src.data()), 0);
        KRKEYCPY(h.get(), 3, dest.data(), src.data());
        KRKEYCPY(h.get(), 3, dest.data(), nullptr);
        EXPECT_EQ(dest, Bytes(8, 0xEE));
        INCRKEYVAL(h.get(), 3, t, v.data());
        EXPECT_EQ(v, S("abc"));
    }
}

struct IncrCase {
    uint8_t type;
    Bytes before, after;
    bool is_max;  // no greater value exists: unchanged
};

TEST_F(KeyTest, NextGreaterValue) {
    std::vector<IncrCase> cases = {
        {KT_STRING, S("abc"), S("abc\x01"), false},
        {KT_STRING, S(""), S("\x01"), false},
        {KT_ISTRING, S("AB"), S("AB\x01"), false},
        {KT_SHORT, I16(5), I16(6), false},
        {KT_SHORT, I16(-1), I16(0), false},
        {KT_SHORT, I16(INT16_MAX), I16(INT16_MAX), true},
        {KT_SHORT2, I16(32767), I16(32767), true},
        {KT_LONG, I32(2000000000), I32(2000000001), false},
        {KT_LONG, I32(INT32_MAX), I32(INT32_MAX), true},
        // Segmented: the last segment steps, the length byte stays.
        {KT_SEGMENTED, Seg({S("a"), I16(1)}), Seg({S("a"), I16(2)}), false},
        {KT_SEGMENTED, Seg({S("a"), I16(INT16_MAX)}), Seg({S("a"), I16(INT16_MAX)}), true},
    };
    for (uint8_t t : std::initializer_list<uint8_t>{KT_COUNTED, 16, 20}) {
        cases.push_back({t, C("abc"), C(std::string("abc\0", 4)), false});
        cases.push_back({t, C(std::string(255, 'z')), C(std::string(255, 'z')), true});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const IncrCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        Bytes v = c.before;
        v.resize(300, 0xEE);  // room for the one more byte, and a tripwire
        INCRKEYVAL(h.get(), kSegKey, c.type, v.data());
        EXPECT_EQ(Bytes(v.begin(), v.begin() + c.after.size()), c.after);
        EXPECT_EQ(v[c.after.size()], 0xEE) << "wrote past the next value";
        EXPECT_EQ(sign(cmp(c.type, c.before, v)), c.is_max ? 0 : -1);
    }
}

TEST_F(KeyTest, NextGreaterSegmentedLastString) {
    h->keysegs[kSegKey] = kShortStr;
    Bytes v = Seg({I16(1), S("ab")});
    v.resize(16, 0xEE);
    INCRKEYVAL(h.get(), kSegKey, KT_SEGMENTED, v.data());
    Bytes want = {5, 1, 0, 'a', 'b', 1, 0, 0xEE};  // length byte unchanged
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 8), want);
}

TEST_F(KeyTest, CustomNextValueFollowsTheKeyNumbersType) {
    Bytes v = C("ab");
    v.resize(8, 0xEE);
    h->keytype[2] = 18;
    CUSTINCRKEYVAL(h.get(), 2, v.data());
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 4), C(std::string("ab\0", 3)));
    h->keytype[2] = KT_STRING;  // not a custom type: left alone
    Bytes s = S("ab");
    CUSTINCRKEYVAL(h.get(), 2, s.data());
    EXPECT_EQ(s, S("ab"));
}

TEST_F(KeyTest, CopyAndNullSourcePerType) {
    struct {
        uint8_t type;
        Bytes src;
        Bytes empty;  // what a null source writes
    } cases[] = {
        {KT_STRING, S("abc"), {0}},   {KT_ISTRING, S("x"), {0}},
        {KT_COUNTED, C("ab"), {0}},   {17, C(std::string("a\0b", 3)), {0}},
        {KT_SHORT, I16(-2), {0, 0}},  {KT_SHORT2, I16(9), {0, 0}},
        {KT_LONG, I32(-5), {0, 0, 0, 0}},
        {KT_SEGMENTED, Seg({S("a"), I16(3)}), {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        h->keytype[1] = c.type;
        Bytes dest(32, 0xEE);
        KRKEYCPY(h.get(), 1, dest.data(), c.src.data());
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.src.size()), c.src);
        EXPECT_EQ(dest[c.src.size()], 0xEE);
        dest.assign(32, 0xEE);
        KRKEYCPY(h.get(), 1, dest.data(), nullptr);
        EXPECT_EQ(Bytes(dest.begin(), dest.begin() + c.empty.size()), c.empty);
        EXPECT_EQ(dest[c.empty.size()], 0xEE);
    }
}

// A segment list that names type 8 for a segment would recurse on itself;
// such a segment has no layout: it compares equal (marking the handle),
// takes no bytes, and is never stepped.
TEST_F(KeyTest, SegmentOfTypeEightHasNoLayout) {
    const SEGDESC self[] = {seg(KT_SEGMENTED), seg(KT_SHORT), kSegEnd};
    h->keysegs[kSegKey] = self;
    Bytes a = Seg({I16(1)}), b = Seg({I16(2)});
    EXPECT_EQ(sign(cmp(KT_SEGMENTED, a, b)), -1);  // decided by the short
    EXPECT_EQ(h->pendstatus, 1);
    EXPECT_EQ(h->reqkeynum, kSegKey);

    const SEGDESC last[] = {seg(KT_SHORT), seg(KT_SEGMENTED), kSegEnd};
    h->keysegs[kSegKey] = last;
    Bytes v = Seg({I16(1), C("ab")});
    Bytes before = v;
    INCRKEYVAL(h.get(), kSegKey, KT_SEGMENTED, v.data());
    EXPECT_EQ(v, before);
}

// A type 8 key number without a segment list still orders its values, as
// length-prefixed bytes.
TEST_F(KeyTest, SegmentedWithoutListActsAsCounted) {
    h->keysegs[kSegKey] = nullptr;
    EXPECT_EQ(sign(cmp(KT_SEGMENTED, C(""), C("a"))), -1);
    EXPECT_EQ(sign(cmp(KT_SEGMENTED, C("ab"), C(std::string("ab\0", 3)))), -1);
    EXPECT_EQ(sign(cmp(KT_SEGMENTED, C("b"), C("ab"))), 1);
    EXPECT_EQ(h->pendstatus, 0);
    Bytes v = C("ab");
    v.resize(8, 0xEE);
    INCRKEYVAL(h.get(), kSegKey, KT_SEGMENTED, v.data());
    EXPECT_EQ(Bytes(v.begin(), v.begin() + 5), (Bytes{3, 'a', 'b', 0, 0xEE}));
}

// An empty segmented value holds no segment, so it equals every value, as
// any shorter value equals the longer ones it begins; whatever bytes lie
// behind it do not take part. A value that ends before its last segment is
// not stepped (nothing is written past it).
TEST_F(KeyTest, SegmentedValueShorterThanItsList) {
    Bytes e1 = {0, 'z', 0, 9, 9}, e2 = {0, 'a', 0, 1, 0};
    EXPECT_EQ(cmp(KT_SEGMENTED, e1, e2), 0);
    EXPECT_EQ(cmp(KT_SEGMENTED, e1, Seg({S("a"), I16(1)})), 0);

    Bytes partial = Seg({S("a")});
    partial.resize(12, 0xEE);
    Bytes before = partial;
    INCRKEYVAL(h.get(), kSegKey, KT_SEGMENTED, partial.data());
    EXPECT_EQ(partial, before);
    Bytes empty(12, 0xEE);
    empty[0] = 0;
    before = empty;
    INCRKEYVAL(h.get(), kSegKey, KT_SEGMENTED, empty.data());
    EXPECT_EQ(empty, before);
}

// A segment that runs past its value's length byte (a damaged entry) is
// compared only by the bytes the value holds. The vectors hold exactly the
// value, so a read past it is caught.
TEST_F(KeyTest, SegmentRunningPastItsValueStaysInside) {
    EXPECT_EQ(cmp(KT_SEGMENTED, {3, 'a', 'b', 'c'}, {3, 'a', 'b', 'd'}), 1);  // descending
    EXPECT_EQ(cmp(KT_SEGMENTED, {3, 'a', 'b', 'c'}, {3, 'a', 'b', 'c'}), 0);
    EXPECT_EQ(cmp(KT_SEGMENTED, {2, 'a', 'b'}, {4, 'a', 'b', 'c', 'd'}), 1);
    h->keysegs[kSegKey] = kShortStr;
    EXPECT_EQ(cmp(KT_SEGMENTED, {1, 5}, {1, 5}), 0);
    EXPECT_EQ(cmp(KT_SEGMENTED, {1, 5}, {1, 6}), -1);
    EXPECT_EQ(cmp(KT_SEGMENTED, {3, 5, 0, 'x'}, {3, 5, 0, 'y'}), -1);
}

// A string without a NUL in reach (a damaged entry) is measured at most
// 255 bytes: length 256, and only those bytes are compared or copied.
TEST_F(KeyTest, UnterminatedStringIsBounded) {
    Bytes a(300, 'x'), b(300, 'x');
    b[280] = 'y';  // beyond the measure
    EXPECT_EQ(_KRKEYLEN(KT_STRING, a.data()), 256);
    EXPECT_EQ(cmp(KT_STRING, a, b), 0);
    EXPECT_EQ(cmp(KT_ISTRING, a, b), 0);
    b[100] = 'y';
    EXPECT_EQ(sign(cmp(KT_STRING, a, b)), -1);

    h->keytype[1] = KT_STRING;
    Bytes dest(300, 0xEE);
    KRKEYCPY(h.get(), 1, dest.data(), a.data());
    EXPECT_EQ(Bytes(dest.begin(), dest.begin() + 256), Bytes(256, 'x'));
    EXPECT_EQ(dest[256], 0xEE);
}

// Random values per type: the order must be reflexive, antisymmetric and
// transitive, or the tree cannot rest on it.
TEST_F(KeyTest, OrderIsConsistentOverRandomValues) {
    std::mt19937 rng(1234);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const std::string alphabet = std::string("aAbB_z\x80\xFF", 8) + std::string(1, '\0');
    auto text = [&](bool allow_nul) {
        std::string s;
        for (int i = pick(5); i > 0; --i) s += alphabet[pick(allow_nul ? 9 : 8)];
        return s;
    };
    auto value = [&](uint8_t type) -> Bytes {
        switch (type) {
        case KT_STRING:
        case KT_ISTRING:
            return S(text(false));
        case KT_SHORT:
            return I16(static_cast<int16_t>(pick(7) - 3 + (pick(2) ? INT16_MIN : 0)));
        case KT_LONG:
            return I32(static_cast<int32_t>(rng()) >> pick(32));
        case KT_SEGMENTED:
            return Seg({S(text(false)), I16(static_cast<int16_t>(pick(5) - 2))});
        default:
            return C(text(true));
        }
    };
    for (uint8_t type : std::initializer_list<uint8_t>{KT_STRING, KT_ISTRING, KT_COUNTED,
                                                       KT_SHORT, KT_LONG, KT_SEGMENTED, 19}) {
        SCOPED_TRACE("type " + std::to_string(type));
        std::vector<Bytes> vals;
        for (int i = 0; i < 40; ++i) vals.push_back(value(type));
        const size_t n = vals.size();
        std::vector<int> c(n * n);
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) c[i * n + j] = sign(cmp(type, vals[i], vals[j]));
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(c[i * n + i], 0);
            for (size_t j = 0; j < n; ++j) {
                ASSERT_EQ(c[i * n + j], -c[j * n + i]) << i << " " << j;
                for (size_t k = 0; k < n; ++k) {
                    if (c[i * n + j] <= 0 && c[j * n + k] <= 0) {
                        ASSERT_LE(c[i * n + k], 0) << i << " " << j << " " << k;
                    }
                }
            }
        }
    }
}

}  // namespace
