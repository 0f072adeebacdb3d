// Field lists: the signature and checksum rules stored files depend on,
// and the list checks with the order in which they report.
#include <noldb3.h>

#include <cstring>

#include <gtest/gtest.h>

namespace {

// Gives the list checks a handle in which key numbers 0, 1 and 3 have different types. Everything
// else is zeroed by the braces, so a key number not set here reads as type 0.
IDXFILE handle_with_types() {
    IDXFILE h{};
    h.keytype[0] = KT_STRING;
    h.keytype[1] = KT_ISTRING;
    h.keytype[3] = KT_SHORT;
    return h;
}

TEST(ListSignature, WorkedExampleAndWhatItCovers) {
    int16_t i = 5;
    char s[8] = "ab";
    FIELDDESC list[] = {{'I', 3, 'U', 2, 1, &i}, {'S', 'N', 'N', 8, 0, s}, {'E', 0, 0, 0, 0, nullptr}};
    // The value is a fold of type, key type, flag and key number, (sum + x) * 2 for each: the
    // first entry gives 146, 298, 766, 1534, the second 3234, 6624, 13404, 26808.
    EXPECT_EQ(static_cast<uint16_t>(CHECKDLIST(list)), 26808);

    // Lengths and value pointers are not covered; key numbers are.
    FIELDDESC other[3];
    std::memcpy(other, list, sizeof other);
    other[0].fl_len = 99;
    other[1].fl_value = nullptr;
    EXPECT_EQ(CHECKDLIST(other), CHECKDLIST(list));
    other[1].fl_keynum = 2;
    EXPECT_NE(CHECKDLIST(other), CHECKDLIST(list));

    // The letter E ends the list before anything is folded in, so the x, y and 9 beside it count
    // for nothing.
    FIELDDESC empty[] = {{'E', 'x', 'y', 0, 9, nullptr}};
    EXPECT_EQ(CHECKDLIST(empty), 0);
    EXPECT_EQ(NULLDLIST(empty), 0);
}

TEST(ImageChecksum, WorkedExampleAndShortImages) {
    const uint8_t image[] = {0, 0, 0, 0, 'a', 'b', 'c'};
    // The four leading bytes are skipped, then 97 * 2 = 194, (194 + 98) * 2 = 584 and (584 + 99) *
    // 2 = 1366.
    EXPECT_EQ(CHKSUMDATA(image, sizeof image), 1366);
    EXPECT_EQ(CHKSUMDATA(image, 4), 0);
    // Signed bytes: 0xFF counts as -1.
    const uint8_t neg[] = {9, 9, 9, 9, 0xFF};
    EXPECT_EQ(CHKSUMDATA(neg, sizeof neg), -2);
}

// Every byte after the first four is folded in: (sum + signed byte) * 2.
TEST(ImageChecksum, EqualsTheFoldOfEveryByteAtEveryLength) {
    uint8_t image[700];
    uint32_t x = 7;
    // A fixed starting value gives the same bytes on every run, with values above 127 among them
    // to exercise the sign.
    for (uint8_t& b : image) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
    // Starting at 0 covers images shorter than the four skipped bytes, whose sum must be 0.
    for (int length = 0; length <= static_cast<int>(sizeof image); ++length) {
        uint16_t want = 0;
        for (int i = 4; i < length; ++i)
            want = static_cast<uint16_t>((want + static_cast<int8_t>(image[i])) * 2);
        EXPECT_EQ(CHKSUMDATA(image, static_cast<int16_t>(length)), static_cast<int16_t>(want))
            << length;
    }
}

TEST(ListChecks, LettersAndRanges) {
    IDXFILE h = handle_with_types();
    for (char c : {'B', 'E', 'H', 'I', 'L', 'S', 'X'}) EXPECT_EQ(CHKFTYPE(c), 0) << c;
    for (char c : {'A', 'b', '\0', 'N'}) EXPECT_EQ(CHKFTYPE(c), -1) << c;
    for (char c : {'D', 'U', 'N'}) EXPECT_EQ(CHKDFLAG(c), 0);
    EXPECT_EQ(CHKDFLAG('X'), -1);
    EXPECT_EQ(CHKFLEN(0), 0);
    EXPECT_EQ(CHKFLEN(31232), 0);
    EXPECT_EQ(CHKFLEN(31233), -1);
    EXPECT_EQ(CHKFLEN(-1), -1);
    EXPECT_EQ(CHKFINDEX(25), 0);
    EXPECT_EQ(CHKFINDEX(26), -1);

    // S is a string key on a key number of type 0 only.
    EXPECT_EQ(CHKKTYPE(&h, 0, 'S'), 0);
    EXPECT_EQ(CHKKTYPE(&h, 1, 'S'), -1);
    EXPECT_EQ(CHKKTYPE(&h, 1, 1), 0);
    EXPECT_EQ(CHKKTYPE(&h, 3, 3), 0);
    EXPECT_EQ(CHKKTYPE(&h, 3, 5), -1);
    // N and E name no key, so they pass whatever the key number, even 40, which is refused below
    // with a real key type.
    for (int k : {0, 1, 3, 31, 40}) {
        EXPECT_EQ(CHKKTYPE(&h, static_cast<int16_t>(k), 'N'), 0);
        EXPECT_EQ(CHKKTYPE(&h, static_cast<int16_t>(k), 'E'), 0);
    }
    EXPECT_EQ(CHKKTYPE(&h, 40, 0), -1);
}

TEST(ListChecks, FirstFaultInOrder) {
    IDXFILE h = handle_with_types();
    // With a length of 5, four letters just fit with their ending zero; five letters need 6 bytes
    // and give -26.
    char four[] = "abcd", five[] = "abcde";
    struct Case {
        FIELDDESC e;
        // The write check also looks at length and string, which the read check passes over, so a
        // bad length can give -25 in one and 0 in the other.
        int16_t write, read;
    } cases[] = {
        {{'S', 'N', 'N', 5, 0, four}, 0, 0},
        {{'S', 'N', 'N', 5, 0, five}, -26, 0},
        {{'B', 'N', 'N', 31232, 0, nullptr}, 0, 0},
        {{'B', 'N', 'N', 31233, 0, nullptr}, -25, 0},
        {{'B', 'N', 'N', -1, 0, nullptr}, -25, 0},
        {{'Q', 'N', 'N', 0, 0, nullptr}, -22, -22},
        {{'I', 'S', 'U', 2, 1, nullptr}, -23, -23},
        {{'I', 'N', 'Z', 2, 0, nullptr}, -24, -24},
        {{'I', 'N', 'N', 2, 26, nullptr}, -27, -27},
        // The key number is checked last, after length and string.
        {{'S', 'N', 'N', 5, 26, five}, -26, -27},
        {{'B', 'N', 'N', -1, 26, nullptr}, -25, -27},
    };
    for (const Case& c : cases) {
        // Both checks walk to an E entry, so each case needs one after it.
        FIELDDESC list[] = {c.e, {'E', 0, 0, 0, 0, nullptr}};
        EXPECT_EQ(CHKRWDLIST(&h, list), c.write) << c.e.fl_type << " " << c.e.fl_len;
        EXPECT_EQ(CHKRDLIST(&h, list), c.read) << c.e.fl_type << " " << c.e.fl_len;
    }
    // Entries in order: a bad letter first hides a bad key number after it.
    FIELDDESC two[] = {{'Q', 'N', 'N', 0, 0, nullptr}, {'I', 'N', 'N', 2, 26, nullptr},
                       {'E', 0, 0, 0, 0, nullptr}};
    EXPECT_EQ(CHKRWDLIST(&h, two), -22);
}

TEST(ClearList, ClearsValuesButNotBinary) {
    int16_t i = 5, hv = 6;
    int32_t l = 7;
    char s[4] = "xy";
    uint8_t b[3] = {1, 2, 3};
    FIELDDESC list[] = {{'I', 'N', 'N', 2, 0, &i}, {'H', 'N', 'N', 2, 0, &hv},
                        {'L', 'N', 'N', 4, 0, &l}, {'S', 'N', 'N', 4, 0, s},
                        {'B', 'N', 'N', 3, 0, b},  {'X', 'N', 'N', 0, 0, nullptr},
                        {'E', 0, 0, 0, 0, nullptr}};
    // The result counts the entries before E, including B and X, which are left as they are.
    EXPECT_EQ(NULLDLIST(list), 6);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(hv, 0);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(s[0], 0);
    // A string is emptied by zeroing its first byte alone; the rest of the variable stays.
    EXPECT_EQ(s[1], 'y');
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(list[4].fl_len, 3);
}

}  // namespace
