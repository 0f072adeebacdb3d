// The noldb3 tool on a data file written with the record calls: dump shows
// key number 29 as record images, check finds images whose checksum is
// wrong or that are too short for their header.
#include <noldb3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/tool_fixture.h"

namespace {

using nol::test::json_lines;
using nol::test::Ran;
using nol::test::tool;
using Bytes = std::vector<uint8_t>;

class RecordTool : public nol::test::Tool {
protected:
    // Records 1 (5, "ab") and 2 (7, "") of a two-field list, record 3
    // (9, "xyz", 600 bytes) of a list with a third field, whose image takes
    // three pieces; and, under record value 99, three bytes that are no
    // image.
    void SetUp() override {
        Tool::SetUp();
        file_ = path("data.idx");
        IDXFILE h{};
        ASSERT_EQ(_DBCREATE(&h, file_.c_str(), buf_, sizeof buf_, 'E', 1, kKeys), 0);
        int16_t num = 0;
        char text[8] = {};
        uint8_t blob[600];
        for (size_t i = 0; i < sizeof blob; ++i) blob[i] = static_cast<uint8_t>(i);
        FIELDDESC list[] = {{'I', KT_SHORT, 'U', 2, 1, &num},
                            {'S', 'N', 'N', sizeof text, 0, text},
                            {'B', 'N', 'N', sizeof blob, 0, blob},
                            {'E', 0, 0, 0, 0, nullptr}};
        FIELDDESC two[3] = {list[0], list[1], list[3]};
        for (auto [n, s] : {std::pair{5, "ab"}, {7, ""}}) {
            num = static_cast<int16_t>(n);
            std::strcpy(text, s);
            ASSERT_EQ(DADD(&h, two), 0);
        }
        num = 9;
        std::strcpy(text, "xyz");
        ASSERT_EQ(DADD(&h, list), 0);
        ASSERT_EQ(CDUPADD(&h, KR_IMAGEKEY, "", 99, "abc", 3), 0);
        ASSERT_EQ(KRDCLOSE(&h), 0);
    }

    Bytes read_file() {
        std::ifstream in(file_, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    void write_file(const Bytes& b) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }

    static constexpr KEYDESC kKeys[] = {{1, KT_SHORT, nullptr}, {0, 0, nullptr}};
    std::string file_;
    uint8_t buf_[1024];
};

// The image of record 1, as the record layer builds it.
const Bytes kImage1 = {0xB8, 0x68, 0xBA, 0x1C, 0x00, 0x00, 0x00, 0x05,
                       0x00, 0x01, 0x00, 0x61, 0x62, 0x00, 0xFF, 0xFF};

TEST_F(RecordTool, DumpShowsRecordImagesSplitAsFarAsTheLayoutTells) {
    Ran plain = tool({"dump", file_, "--keynum", "29"});
    ASSERT_EQ(plain.status, 0) << plain;
    EXPECT_NE(plain.out.find("# key number 29: record images\n"), std::string::npos) << plain;
    // Without the list only the first field number can be told.
    EXPECT_NE(plain.out.find("29 record=1 len=16 signature=0x68b8 checksum=0x1cba ok id=0 "
                             "rest=hex:000005000100616200 (items not told apart without "
                             "--fields; the first is field 0)\n"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.out.find("29 record=99 len=3 (too short for its header) hex:616263"),
              std::string::npos)
        << plain;

    Ran split = tool({"dump", file_, "--keynum", "29", "--fields", "ISB"});
    ASSERT_EQ(split.status, 0) << split;
    for (const char* line :
         {"29 record=1 len=16 signature=0x68b8 checksum=0x1cba ok id=0 0=0500 1=616200\n",
          // The empty string was left out of the image.
          "29 record=2 len=11 signature=0x68b8 checksum=0x006a ok id=0 0=0700\n",
          // Joined from its pieces; the B item is its length word and bytes.
          " ok id=0 0=0900 1=78797a00 2=5802000102"})
        EXPECT_NE(split.out.find(line), std::string::npos) << line << "\n" << split;
    EXPECT_NE(split.out.find(" pieces=3\n"), std::string::npos) << split;

    // A list that ends early leaves the rest unsplit, and says why.
    Ran part = tool({"dump", file_, "--keynum", "29", "--fields", "I"});
    EXPECT_NE(part.out.find("0=0500 rest=hex:0100616200 (field 1 has no type in --fields)"),
              std::string::npos)
        << part;

    Ran js = tool({"dump", file_, "--keynum", "29", "--fields", "IS", "--json"});
    ASSERT_EQ(js.status, 0) << js;
    const auto lines = json_lines(js.out);
    ASSERT_EQ(lines.size(), 4u) << js;
    EXPECT_EQ(lines[0]["record"], 1);
    EXPECT_EQ(lines[0]["signature"], 26808);
    EXPECT_EQ(lines[0]["checksum"], 0x1CBA);
    EXPECT_EQ(lines[0]["checksum_ok"], true);
    EXPECT_EQ(lines[0]["recid"], 0);
    EXPECT_EQ(lines[0]["fields"], nlohmann::json::parse(R"([{"field":0,"hex":"0500"},
                                                            {"field":1,"hex":"616200"}])"));
    EXPECT_FALSE(lines[0].contains("rest_hex"));
    EXPECT_EQ(lines[2]["rest_why"], "field 2 has no type in --fields") << lines[2];
    EXPECT_EQ(lines[3]["too_short"], true);

    Ran bad = tool({"dump", file_, "--fields", "IQ"});
    EXPECT_EQ(bad.status, 2) << bad;
    EXPECT_NE(bad.err.find("'Q' is not a field type"), std::string::npos) << bad;
}

TEST_F(RecordTool, CheckCountsEveryDamagedImage) {
    // The three bytes under record value 99 are a damaged image already.
    Ran check = tool({"check", file_});
    EXPECT_EQ(check.status, 1) << check;
    EXPECT_NE(check.out.find(file_ + ": record 99: image of 3 bytes, too short for its header\n"),
              std::string::npos)
        << check;
    EXPECT_NE(check.out.find("DAMAGED: 0 faults, 1 damaged record images"), std::string::npos)
        << check;

    // One changed byte of record 1's image: the tree is sound, the image
    // is not.
    Bytes b = read_file();
    auto at = std::search(b.begin(), b.end(), kImage1.begin(), kImage1.end());
    ASSERT_NE(at, b.end());
    at[12] = 'c';
    write_file(b);
    Bytes damaged(at, at + static_cast<long>(kImage1.size()));
    char computed[8];
    std::snprintf(computed, sizeof computed, "0x%04x",
                  static_cast<uint16_t>(CHKSUMDATA(damaged.data(), 16)));
    check = tool({"check", file_});
    EXPECT_EQ(check.status, 1) << check;
    EXPECT_NE(check.out.find(file_ + ": record 1: checksum 0x1cba stored, " + computed +
                             " computed\n"),
              std::string::npos)
        << check;
    EXPECT_NE(check.out.find("DAMAGED: 0 faults, 2 damaged record images"), std::string::npos)
        << check;
    check = tool({"check", file_, "--max-faults", "1"});
    EXPECT_NE(check.out.find("more damaged images not listed"), std::string::npos) << check;
    Ran dump = tool({"dump", file_, "--keynum", "29", "--json"});
    EXPECT_EQ(json_lines(dump.out)[0]["checksum_ok"], false) << dump;

    // With the stray entry gone the file is sound again once record 1 is
    // mended.
    at[12] = 'b';
    write_file(b);
    IDXFILE h{};
    ASSERT_EQ(_DBOPEN(&h, file_.c_str(), buf_, sizeof buf_, 'E', 2, kKeys), 0);
    ASSERT_EQ(CDELETE(&h, KR_IMAGEKEY, "", 99), 0);
    ASSERT_EQ(MCLOSE(&h), 0);
    check = tool({"check", file_});
    EXPECT_EQ(check.status, 0) << check;
    EXPECT_NE(check.out.find(", 3 record images\n"), std::string::npos) << check;
}

}  // namespace
