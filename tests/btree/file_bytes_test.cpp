// The engine is exact about file bytes: the same adds and deletes in the
// two byte orders give files that differ only by the byte order of their
// numbers, field by field.
#include <noldb3.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "btree/keys.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using nol::test::read_file;

void swap_at(Bytes& b, size_t off, size_t width) {
    std::reverse(b.begin() + static_cast<std::ptrdiff_t>(off),
                 b.begin() + static_cast<std::ptrdiff_t>(off + width));
}

int16_t le16(const Bytes& b, size_t off) { return static_cast<int16_t>(b[off] | (b[off + 1] << 8)); }

// Converts a low-byte-first file to high byte first, field by field, from
// the file's own layout: the header longs, each node's six header fields,
// and every entry's record value and child number.
Bytes to_high_first(Bytes b, IDXFILE* h) {
    for (size_t off = 512; off < 604; off += 4)
        if (off != 520 && (off < 588 || off >= 604)) swap_at(b, off, 4);
    b[520] = 0, b[523] = 1;
    for (size_t node = 1024; node + 1024 <= b.size(); node += 1024) {
        int16_t level = le16(b, node + 12);
        int16_t n = le16(b, node + 14);
        size_t pos = node + 18;
        for (int i = 0; level >= 0 && i < n; ++i) {
            const uint8_t* e = &b[pos];
            int keylen = nol::key_len(h, e[1], e + 7);
            swap_at(b, pos + 3, 4);
            if (level > 0) swap_at(b, pos + 7 + static_cast<size_t>(keylen), 4);
            pos += e[0] + 1u;
        }
        for (size_t f : {0u, 4u, 8u}) swap_at(b, node + f, 4);
        for (size_t f : {12u, 14u, 16u}) swap_at(b, node + f, 2);
    }
    return b;
}

class FileBytes : public nol::test::TempDir {};

TEST_F(FileBytes, BothOrdersHoldTheSameTreeByteForByte) {
    const KEYDESC list[] = {{1, KT_STRING, nullptr}, {2, KT_LONG, nullptr}, {0, 0, nullptr}};
    auto build = [&](int16_t order, int16_t dbmode, const std::string& name) {
        IDXFILE h{};
        EXPECT_EQ(BCREATE(&h, name.c_str(), 'E', order, list), 0);
        h.dbmode = dbmode;
        std::mt19937 rng(7);
        std::vector<std::string> keys;
        for (int i = 0; i < 1500; ++i) {
            std::string key = "k" + std::to_string(rng() % 100000);
            std::string data(rng() % 600, static_cast<char>('a' + i % 26));
            EXPECT_EQ(__CADD(&h, 1, key.c_str(), static_cast<int32_t>(i), data.data(),
                             static_cast<int16_t>(data.size()), KR_ADD_DUP),
                      0);
            int32_t v = static_cast<int32_t>(rng());
            EXPECT_EQ(__CADD(&h, 2, &v, -i, nullptr, 0, KR_ADD_DUP), 0);
            keys.push_back(key);
        }
        for (int i = 0; i < 1500; i += 3) {  // deletes free nodes in database mode
            h.reqkeynum = 1;
            h.reqkey = const_cast<char*>(keys[static_cast<size_t>(i)].c_str());
            h.reqrcval = i;
            EXPECT_EQ(__CDLT(&h), 0);
        }
        EXPECT_EQ(MCLOSE(&h), 0);
    };
    for (int16_t dbmode : {0, 1}) {
        SCOPED_TRACE(dbmode);
        std::string low = path("low.idx"), high = path("high.idx");
        KRUNLINK(low.c_str());
        KRUNLINK(high.c_str());
        build(1, dbmode, low);
        build(2, dbmode, high);
        IDXFILE h{};
        ASSERT_EQ(BOPEN(&h, low.c_str(), 'E', 1, list), 0);
        Bytes converted = to_high_first(read_file(low), &h);
        MCLOSE(&h);
        Bytes expected = read_file(high);
        ASSERT_EQ(converted.size(), expected.size());
        size_t first = 0;
        while (first < expected.size() && converted[first] == expected[first]) ++first;
        EXPECT_EQ(first, expected.size()) << "first difference at offset " << first;
    }
}

}  // namespace
