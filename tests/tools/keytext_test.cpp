// Key text as the tool reads it from a command line and writes it back.
#include <gtest/gtest.h>

#include "tools/keytext.h"

namespace {

using namespace noltool;

// Builds a segment list by the tool's own parser, under key number 1 as a mere carrier. The list
// is copied out, since the map ends with this function.
std::vector<SEGDESC> segs(const std::string& spec) {
    SegmentMap m;
    parse_segments("1:" + spec, m);
    return m[1];
}

TEST(KeyText, ParsesByTypeAndRendersBack) {
    const auto city_year = segs("istring,short/desc");
    struct Case {
        unsigned type;
        const std::vector<SEGDESC>* segs;
        std::string in, hex, text;
    };
    // Numbers are stored low byte first: -32768 is 0x8000 and becomes 0080. In a segmented key a
    // string segment has a length byte that counts all bytes after it: Oslo with its NUL is 5 and
    // the short 2, so the key begins with 07, and 1980, 0x07bc, ends it as bc07. A backslash
    // before a bar makes the bar part of the segment, as in a|b.
    const Case cases[] = {
        {KT_STRING, nullptr, "ab", "616200", "\"ab\""},
        {KT_ISTRING, nullptr, "say \"hi\"\n",
         "7361792022686922"
         "0a00",
         "\"say \\\"hi\\\"\\n\""},
        {KT_STRING, nullptr, "", "00", "\"\""},
        {KT_STRING, nullptr, "Zo\xc3\xab", "5a6fc3ab00", "\"Zo\xc3\xab\""},
        {KT_COUNTED, nullptr, "xyz", "0378797a", "\"xyz\""},
        {KT_CUSTOM0 + 2, nullptr, "", "00", "\"\""},
        {KT_SHORT, nullptr, "-32768", "0080", "-32768"},
        {KT_SHORT2, nullptr, "+7", "0700", "7"},
        {KT_LONG, nullptr, "2147483647", "ffffff7f", "2147483647"},
        {KT_LONG, nullptr, "-1", "ffffffff", "-1"},
        {KT_SEGMENTED, &city_year, "Oslo|1980", "074f736c6f00bc07", "(\"Oslo\", 1980)"},
        {KT_SEGMENTED, &city_year, "a\\|b|-1", "06617c6200ffff", "(\"a|b\", -1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes b = parse_key(c.in, c.type, c.segs, false);
        EXPECT_EQ(to_hex(b.data(), b.size()), c.hex);
        EXPECT_EQ(key_text(c.type, c.segs, b.data(), b.size()), c.text);
        // Ties the expected hex to the parsed bytes once more, this time through parse_hex, so
        // that to_hex and parse_hex are shown to be inverse.
        EXPECT_EQ(parse_hex(c.hex), b);
    }
}

TEST(KeyText, RefusesWhatNoEntryCanHold) {
    const auto two = segs("string,long");
    struct Case {
        unsigned type;
        const std::vector<SEGDESC>* segs;
        std::string in;
        bool partial;
    };
    // Most cases lie on or just past a limit: 2147483648 is one above the largest 32-bit value,
    // and 256 characters do not fit a single length byte. A segmented key needs a list, must not
    // have more parts than the list even when partial, and counts in full toward the length limit.
    const Case cases[] = {
        {KT_LONG, nullptr, "12abc", false},
        {KT_LONG, nullptr, "2147483648", false},
        {KT_SHORT, nullptr, "40000", false},
        {KT_SHORT, nullptr, "", false},
        {KT_STRING, nullptr, std::string(242, 'x'), false},  // 243 bytes with its NUL
        {KT_COUNTED, nullptr, std::string(256, 'x'), false},
        {KT_SEGMENTED, nullptr, "a|1", false},
        {KT_SEGMENTED, &two, "a", false},  // a whole key is asked for
        {KT_SEGMENTED, &two, "a|1|2", true},
        {KT_SEGMENTED, &two, std::string(240, 'x') + "|1", false},
        {9, nullptr, "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 20));
        EXPECT_THROW(parse_key(c.in, c.type, c.segs, c.partial), ToolError);
    }
    // The three bytes are the length byte, the letter and its NUL.
    EXPECT_EQ(parse_key("a", KT_SEGMENTED, &two, true).size(), 3u)
        << "a search may stop after a segment";
    // The counterpart of the refused 242 characters: 241 and the NUL make 242 bytes, the longest
    // key accepted.
    EXPECT_EQ(parse_key(std::string(241, 'x'), KT_STRING, nullptr, false).size(), 242u);
    EXPECT_THROW(parse_hex("abc"), ToolError);
    EXPECT_THROW(parse_hex("zz"), ToolError);
}

TEST(KeyText, BytesThatDoNotFitTheirLayoutShowAsHex) {
    const auto city_year = segs("istring,short");
    const uint8_t no_nul[] = {'a', 'b'};
    // The length byte 3 covers the letter, the NUL and a single byte more, where a short takes
    // two.
    const uint8_t short_segment[] = {3, 'a', 0, 7};  // the short lacks a byte
    const uint8_t odd[] = {1, 2, 3};
    EXPECT_EQ(key_text(KT_STRING, nullptr, no_nul, 2), "hex:6162");
    EXPECT_EQ(key_text(KT_SEGMENTED, &city_year, short_segment, 4), "hex:03610007");
    EXPECT_EQ(key_text(KT_SEGMENTED, nullptr, short_segment, 4), "hex:03610007");
    EXPECT_EQ(key_text(KT_LONG, nullptr, odd, 3), "hex:010203");
    // In JSON the hex goes under a name of its own, key_hex, and without the hex: prefix of the
    // text form.
    nlohmann::json j;
    put_key(j, KT_STRING, nullptr, no_nul, 2);
    EXPECT_EQ(j.value("key_hex", ""), "6162");
}

TEST(KeyText, TextOrHexForData) {
    const uint8_t text[] = "tab\there\n";
    // 0xC3 opens a two-byte UTF-8 sequence, but the letter b cannot continue one.
    const uint8_t bad_utf8[] = {'a', 0xC3, 'b'};
    const uint8_t ctrl[] = {'a', 0x01};
    // The 1 taken off leaves out the NUL of the literal, which is not part of the data. Tab and
    // newline pass as text, unlike the control byte 0x01 below.
    EXPECT_TRUE(is_text(text, sizeof text - 1));
    EXPECT_FALSE(is_text(bad_utf8, 3));
    EXPECT_FALSE(is_text(ctrl, 2));
    EXPECT_EQ(data_text(bad_utf8, 3), "hex:61c362");
    EXPECT_EQ(quote(bad_utf8, 3), "\"a\\xc3b\"");
    nlohmann::json j;
    put_data(j, ctrl, 2);
    EXPECT_EQ(j.value("data_hex", ""), "6101");
    EXPECT_FALSE(j.contains("data"));
}

TEST(KeyText, SegmentListsAndTypeNames) {
    SegmentMap m;
    parse_segments("4:istring,long/desc", m);
    // Two segments and the KR_SEGEND entry that closes the list.
    ASSERT_EQ(m[4].size(), 3u);
    EXPECT_EQ(m[4][0].sg_type, KT_ISTRING);
    EXPECT_EQ(m[4][1].sg_desc, 1);
    EXPECT_EQ(m[4][2].sg_type, KR_SEGEND);
    for (const char* bad : {"4", "4:", "4:segmented", "26:string", "x:long", "4:long/up"}) {
        SCOPED_TRACE(bad);
        // A fresh map each time, so that no case is refused merely because key number 4 is already
        // described in m.
        SegmentMap n;
        EXPECT_THROW(parse_segments(bad, n), ToolError);
    }
    EXPECT_THROW(parse_segments("4:string", m), ToolError) << "described twice";
    for (unsigned t = 0; t <= 20; ++t) {
        auto back = parse_type(type_name(t));
        // These numbers are checked in their decimal form only; the others must come back from the
        // name that type_name gives them.
        if (t == 6 || t == 7 || (t >= 9 && t <= 15)) {
            EXPECT_EQ(parse_type(std::to_string(t)), t);
        } else {
            EXPECT_EQ(back, t) << type_name(t);
        }
    }
    EXPECT_FALSE(parse_type("21"));
    EXPECT_FALSE(parse_type("text"));
}

}  // namespace
