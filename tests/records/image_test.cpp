// Record images: the stored bytes, the rules of which fields are stored,
// reading images back into variables, and the refusals that keep damaged
// or foreign images from being taken apart.
#include <noldb3.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "record_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes built(const FIELDDESC* list, uint8_t id = 0, int16_t size = 512) {
    uint8_t b[512];
    int16_t n = BUILDDREC(b, list, id, size);
    return n < 0 ? Bytes{} : Bytes(b, b + n);
}

TEST(Image, WorkedExamples) {
    int16_t i = 5;
    char s[8] = "ab";
    FIELDDESC list[] = {{'I', 3, 'U', 2, 1, &i}, {'S', 'N', 'N', 8, 0, s}, {'E', 0, 0, 0, 0, nullptr}};
    EXPECT_EQ(built(list), (Bytes{0xB8, 0x68, 0xBA, 0x1C, 0x00, 0x00, 0x00, 0x05, 0x00, 0x01, 0x00,
                                  0x61, 0x62, 0x00, 0xFF, 0xFF}));
    s[0] = 0;
    EXPECT_EQ(built(list),
              (Bytes{0xB8, 0x68, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0xFF, 0xFF}));
}

TEST(Image, WhichFieldsAreStored) {
    int16_t i = 0;
    int32_t l = 0;
    char s[4] = "";
    uint8_t b[4] = {9, 8, 7, 6};
    FIELDDESC list[] = {{'I', 'N', 'N', 2, 0, &i}, {'L', 'N', 'N', 4, 0, &l},
                        {'S', 'N', 'N', 4, 0, s},  {'B', 'N', 'N', 0, 0, b},
                        {'X', 'N', 'N', 0, 0, nullptr}, {'E', 0, 0, 0, 0, nullptr}};
    Bytes empty = built(list, 3);
    ASSERT_EQ(empty.size(), 7u);
    EXPECT_EQ(empty[4], 3);
    EXPECT_EQ(empty[5], 0xFF);
    EXPECT_EQ(empty[6], 0xFF);

    // Keyed fields are stored even when empty: B as its length word, X as
    // its field number alone.
    list[3].fl_keytype = KT_COUNTED;
    list[4].fl_keytype = KT_SEGMENTED;
    Bytes keyed = built(list);
    EXPECT_EQ(Bytes(keyed.begin() + 5, keyed.end()), (Bytes{3, 0, 0, 0, 4, 0, 0xFF, 0xFF}));

    // A buffer too small: -1 and no end word.
    uint8_t small[16];
    std::memset(small, 0xAA, sizeof small);
    EXPECT_EQ(BUILDDREC(small, list, 0, 12), -1);
    EXPECT_EQ(small[11], 0xAA);
    EXPECT_EQ(BUILDDREC(small, list, 0, 13), 13);
    EXPECT_EQ(BUILDDREC(small, list, 0, 6), -1);
}

TEST(Image, ReadsBackWithCapacities) {
    uint8_t b[10];
    for (int k = 0; k < 10; ++k) b[k] = static_cast<uint8_t>(k + 1);
    char s[16] = "abcdefghi";
    int32_t l = -123456;
    FIELDDESC list[] = {{'B', 'N', 'N', 10, 0, b}, {'S', 'N', 'N', 16, 0, s},
                        {'L', 'N', 'N', 4, 0, &l}, {'E', 0, 0, 0, 0, nullptr}};
    Bytes img = built(list);
    IDXFILE h{};
    h.recbuflen = 512;

    uint8_t b4[4] = {};
    char s5[8];
    std::memset(s5, 'z', sizeof s5);
    int32_t l2 = 0;
    FIELDDESC out[] = {{'B', 'N', 'N', 4, 0, b4}, {'S', 'N', 'N', 5, 0, s5},
                       {'L', 'N', 'N', 4, 0, &l2}, {'E', 0, 0, 0, 0, nullptr}};
    ASSERT_EQ(PUTDREC(img.data(), out, &h, static_cast<int16_t>(img.size())), 0);
    EXPECT_EQ(Bytes(b4, b4 + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(out[0].fl_len, 10) << "the stored length goes back to the list";
    EXPECT_STREQ(s5, "abcd");
    EXPECT_EQ(s5[5], 'z') << "only fl_len bytes of the variable are written";
    EXPECT_EQ(l2, -123456);

    // Words stay low byte first: an L item is its value's bytes, low first.
    EXPECT_EQ(Bytes(img.end() - 6, img.end() - 2), (Bytes{0xC0, 0x1D, 0xFE, 0xFF}));
}

TEST(Image, MissingItemsReadAsEmpty) {
    int32_t l = 0;
    uint8_t bin[2] = {};
    FIELDDESC list[] = {{'L', 'N', 'N', 4, 0, &l}, {'B', 'N', 'N', 0, 0, bin},
                        {'E', 0, 0, 0, 0, nullptr}};
    Bytes img = built(list);
    IDXFILE h{};
    h.recbuflen = 512;
    l = 42;
    bin[0] = 7;
    list[1].fl_len = 2;
    ASSERT_EQ(PUTDREC(img.data(), list, &h, static_cast<int16_t>(img.size())), 0);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(bin[0], 7);
    EXPECT_EQ(list[1].fl_len, 2);
}

TEST(Image, RefusesForeignDamagedAndOverlongImages) {
    int16_t i = 5;
    char s[8] = "ab";
    FIELDDESC list[] = {{'I', 3, 'U', 2, 1, &i}, {'S', 'N', 'N', 8, 0, s}, {'E', 0, 0, 0, 0, nullptr}};
    Bytes img = built(list, 9);
    IDXFILE h{};
    h.recbuflen = static_cast<int16_t>(img.size());
    h.recid = 1;
    auto put = [&](Bytes b, int16_t len) {
        i = 77;
        return PUTDREC(b.data(), list, &h, len);
    };
    const auto len = static_cast<int16_t>(img.size());

    FIELDDESC other[3];
    std::memcpy(other, list, sizeof other);
    other[0].fl_keynum = 2;
    EXPECT_EQ(PUTDREC(img.data(), other, &h, len), -20);
    Bytes bad = img;
    bad[12] ^= 1;
    EXPECT_EQ(put(bad, len), -21);
    // Longer than the record buffer it lies in: refused without reading
    // past it.
    h.recbuf = img.data();
    i = 77;
    EXPECT_EQ(PUTDREC(img.data(), list, &h, static_cast<int16_t>(len + 1)), -21);
    EXPECT_EQ(i, 77) << "nothing changes on a refusal";
    EXPECT_EQ(h.recid, 1);

    // An item running past the image passes the checksum but is refused.
    Bytes cut = {0, 0, 0, 0, 0, 1, 0, 'a', 'b', 0xFF, 0xFF};
    const auto sig = static_cast<uint16_t>(CHECKDLIST(list));
    cut[0] = static_cast<uint8_t>(sig);
    cut[1] = static_cast<uint8_t>(sig >> 8);
    const auto sum = static_cast<uint16_t>(CHKSUMDATA(cut.data(), static_cast<int16_t>(cut.size())));
    cut[2] = static_cast<uint8_t>(sum);
    cut[3] = static_cast<uint8_t>(sum >> 8);
    EXPECT_EQ(put(cut, static_cast<int16_t>(cut.size())), -21);

    EXPECT_EQ(put(img, len), 0);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(h.recid, 9);

    // An image in the program's own buffer is read over the length given,
    // whatever the handle's record buffer: here none at all.
    IDXFILE plain{};
    i = 77;
    EXPECT_EQ(PUTDREC(img.data(), list, &plain, len), 0);
    EXPECT_EQ(i, 5);
}

TEST(Image, FieldSteps) {
    const uint8_t items[] = {0, 0, 3, 0, 'x', 'y', 'z', 1, 0, 'a', 'b', 0, 2, 0, 1, 2, 3, 4};
    FIELDDESC b{'B', 'N', 'N', 0, 0, nullptr}, s{'S', 'N', 'N', 0, 0, nullptr},
        l{'L', 'N', 'N', 0, 0, nullptr}, x{'X', 'N', 'N', 0, 0, nullptr};
    EXPECT_EQ(FLDMOVEUP(items, &b), items + 7);
    EXPECT_EQ(FLDMOVEUP(items + 7, &s), items + 12);
    EXPECT_EQ(FLDMOVEUP(items + 12, &l), items + 18);
    EXPECT_EQ(FLDMOVEUP(items, &x), items + 2);
    EXPECT_EQ(FIELDTRANS(items, &b), items + 7) << "a null variable copies nothing";
    EXPECT_EQ(b.fl_len, 3);
}

}  // namespace
