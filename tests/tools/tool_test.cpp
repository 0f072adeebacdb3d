// The noldb3 tool run as a program: on the example's file, on files built
// here with known contents, on damaged and foreign files, and next to
// another program that has the file open.
#include <noldb3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <tuple>

#include "btree/structure_check.h"
#include "platform/child.h"
#include "test_support.h"
#include "tools/run_program.h"
#include "tools/tool_fixture.h"

namespace {

using nlohmann::json;
using nol::test::Child;
using nol::test::Ran;
using nol::test::run_program;
using nol::test::Tool;
using nol::test::json_lines;
using nol::test::kExample;
using nol::test::kPhoneSegments;
using nol::test::kTool;
using nol::test::hex_bytes;
using nol::test::tool;
using Bytes = std::vector<uint8_t>;

// The lock wait the last two tests expect of the tool. Their time limits and the bounds on its
// running time are derived from it, so it must follow the tool's own wait.
constexpr double kLockWait = 10;  // seconds

// A file that cannot be opened gives an empty vector and not an error, so callers that index into
// the result need a file they know is there.
Bytes read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncating first keeps no tail of a longer old file. The temporary stream is destroyed at the
// end of the statement, which flushes and closes it, so a tool started next sees all the bytes.
void write_file(const std::string& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Node header fields of a low-byte-first file, read straight from its bytes.
struct RawNode {
    // Order and widths mirror the first 16 bytes of a node on disk: three 4-byte links, then two
    // 2-byte fields. `right` therefore lies at byte 4, the offset the cut leaf chain below
    // overwrites.
    int32_t leftmost, right, left;
    int16_t level, nentries;
};
// Nodes are numbered from 0 and follow the header block without gaps. The cast comes before the
// multiplication so that the product is formed in size_t and not in int32_t.
constexpr size_t node_offset(int32_t n) {
    return KR_BLOCKLEN + static_cast<size_t>(n) * KR_NODELEN;
}
// Copying avoids an unaligned read. The bytes are taken as they stand, so the values are right
// only on a low-byte-first host, and n must be below node_slots(f).
RawNode raw_node(const Bytes& f, int32_t n) {
    RawNode r;
    std::memcpy(&r, f.data() + node_offset(n), 16);
    return r;
}
// An incomplete node at the end is dropped by the division. The file must hold at least the header
// block, since the subtraction is unsigned and would wrap below it.
int32_t node_slots(const Bytes& f) {
    return static_cast<int32_t>((f.size() - KR_BLOCKLEN) / KR_NODELEN);
}

// Adds the value's bytes in host order, for plain numeric types only. The tests use it both to
// build the keys they write and to rebuild keys from a dump, so both sides agree whatever byte
// order the file has.
template <class T>
void append(Bytes& b, T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

// ---- the example's file --------------------------------------------------

TEST_F(Tool, InfoCheckAndDumpDescribeTheExamplesFile) {
    const std::string f = make_example();
    Ran info = tool({"info", f, "--segments", kPhoneSegments});
    ASSERT_EQ(info.status, 0) << info;
    // The expected texts include the column spacing of the tool's report, so a change to its
    // layout fails here as much as a wrong count does.
    for (const char* says : {"opened            shared, read only", "low byte first",
                             "user counter      188", "25 bytes: \"NOLDB3 phone book example\"",
                             " 2  string          188 entries", " 3  long            188 entries",
                             " 4  segmented       188 entries", "structure         sound"})
        EXPECT_NE(info.out.find(says), std::string::npos) << says << "\n" << info;

    Ran check = tool({"check", f, "--segments", kPhoneSegments});
    EXPECT_EQ(check.status, 0) << check;
    EXPECT_NE(check.out.find("sound: "), std::string::npos) << check;

    // Without its segment list the segmented key number cannot be checked
    // for order, and the tool says so rather than calling the file damaged.
    check = tool({"check", f});
    EXPECT_EQ(check.status, 0) << check;
    EXPECT_NE(check.err.find("key number 4 is segmented"), std::string::npos) << check;

    Ran dump = tool({"dump", f, "--keynum", "4", "--segments", kPhoneSegments});
    ASSERT_EQ(dump.status, 0) << dump;
    // Oslo's people, youngest first, as the example walked them.
    EXPECT_NE(dump.out.find(
                  "4 (\"Oslo\", 2003) rcval=30 piece=0 last len=0\n4 (\"Oslo\", 2002) rcval=72"),
              std::string::npos)
        << dump;
    // Without the segment list the key comes out as raw bytes: 09 counts the nine bytes after it,
    // 4f736c6f 00 is "Oslo" with its terminator, and d3070000 is 2003 (0x7d3) low byte first.
    dump = tool({"dump", f, "--keynum", "4"});
    EXPECT_NE(dump.out.find("4 hex:094f736c6f00d3070000 rcval=30"), std::string::npos) << dump;
}

// ---- exact contents ------------------------------------------------------

struct Item {
    int keynum;
    Bytes key;
    int32_t rcval;
    Bytes data;
    // Sorting leaves out the data, while equality below includes it. That gives a fixed order only
    // if no two items share key number, key and record value, which the test's record values see
    // to.
    bool operator<(const Item& o) const {
        return std::tie(keynum, key, rcval) < std::tie(o.keynum, o.key, o.rcval);
    }
    bool operator==(const Item& o) const {
        return std::tie(keynum, key, rcval, data) == std::tie(o.keynum, o.key, o.rcval, o.data);
    }
};

// The key bytes back from a dumped line, by the layout of its key type.
Bytes key_from_json(const json& j) {
    // A key given as hex is already the complete stored form, length byte or terminator included,
    // so it skips the rebuilding by type below.
    if (j.contains("key_hex")) return hex_bytes(j["key_hex"]);
    const std::string type = j["keytype"];
    const json& k = j["key"];
    Bytes b;
    if (type == "string" || type == "istring") {
        // The dumped text lacks the terminating zero that belongs to the stored key, so it is put
        // back here.
        std::string s = k;
        b.assign(s.begin(), s.end());
        b.push_back(0);
    } else if (type == "counted") {
        std::string s = k;
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    } else if (type == "long") {
        append(b, k.get<int32_t>());
    } else if (type == "segmented") {  // (istring, short) in these tests
        std::string s = k[0];
        // A placeholder for the length byte, filled in once the size is known. For ("Oslo", 1900)
        // the rest is 4 + 1 + 2 = 7 bytes, so b[0] becomes 7, the same count the test writes as
        // c.size() + 3.
        b.push_back(0);
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        append(b, k[1].get<int16_t>());
        b[0] = static_cast<uint8_t>(b.size() - 1);
    }
    return b;
}

// Data arrives either as text or as hex. The decoded size is checked against the line's own
// datalen, so a byte lost or added by the escaping shows up here even before the items are
// compared.
Item item_from_json(const json& j) {
    Item it{j["keynum"].get<int>(), key_from_json(j), j["rcval"].get<int32_t>(), {}};
    if (j.contains("data")) {
        std::string d = j["data"];
        it.data.assign(d.begin(), d.end());
    } else {
        it.data = hex_bytes(j["data_hex"]);
    }
    EXPECT_EQ(j["datalen"].get<size_t>(), it.data.size());
    return it;
}

// The parameter is the byte order handed to BCREATE; each value runs the whole test once.
class ExactContents : public Tool, public ::testing::WithParamInterface<int> {};

// Every kind of key and data, some data long enough for many pieces, some
// of it binary; the dump must give back exactly what was written.
TEST_P(ExactContents, DumpJsonHoldsExactlyTheEntriesWritten) {
    // The 1 in the second segment makes the year sort downwards and must match "short/desc" in the
    // --segments option given to dump below, since the tool learns the layout only from that
    // option.
    static const SEGDESC city_year[] = {
        {KT_ISTRING, 0, 0, 0, {}}, {KT_SHORT, 0, 0, 1, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    const KEYDESC list[] = {{1, KT_STRING, nullptr},      {2, KT_LONG, nullptr},
                            {3, KT_SEGMENTED, city_year}, {4, KT_COUNTED, nullptr},
                            {5, KT_ISTRING, nullptr},     {0, 0, nullptr}};
    const std::string f = path("exact.idx");
    std::vector<Item> written;
    std::mt19937 rng(7);
    // Every eleventh item gets 3000 to 8999 bytes, the others 0 to 119, so empty data occurs too.
    // All sizes fit the int16_t length of CDUPADD. With the fixed seed each run writes the same
    // bytes.
    auto data_for = [&](int i) {
        size_t len = i % 11 == 0 ? 3000 + rng() % 6000 : rng() % 120;
        Bytes d(len);
        if (i % 3 == 0) {
            // Random bytes are rarely valid text, so these items mostly exercise the hex form of
            // the dump.
            for (auto& c : d) c = static_cast<uint8_t>(rng());
        } else {
            // Quotes, a newline, a tab, a backslash and a two-byte character all have to survive
            // JSON escaping. The loop repeats the text without its terminating zero, hence sizeof
            // text - 1.
            const char text[] = "line \"one\"\n\ttwo \\ Zo\xc3\xab ";
            for (size_t k = 0; k < len; ++k)
                d[k] = static_cast<uint8_t>(text[k % (sizeof text - 1)]);
            // If the length ends on 0xc3, the first byte of the two-byte character, the data would
            // not be valid UTF-8. The mask finds just such lead bytes: 0xc3 & 0xC0 is 0xC0, while
            // the second byte 0xab gives 0x80.
            if (len > 0 && (d[len - 1] & 0xC0) == 0xC0) d[len - 1] = '.';  // no cut-off character
        }
        return d;
    };
    {
        // The handle lives in its own block and is closed at its end, before the tool is started
        // on the file.
        IDXFILE h{};
        ASSERT_EQ(BCREATE(&h, f.c_str(), 'E', static_cast<int16_t>(GetParam()), list), 0);
        const char* cities[] = {"Oslo", "bergen", "Tromso\xc3\xb8"};
        for (int i = 0; i < 320; ++i) {
            // Key numbers go round 1 to 5, 64 items each. Multiples of 7 get a negative record
            // value, and as its magnitude is still i, no two items share one. That matters because
            // keys repeat: CDUPADD must return 0 for each item, and the sorting needs distinct
            // items.
            Item it{1 + i % 5, {}, i % 7 == 0 ? -i : i, data_for(i)};
            switch (it.keynum) {
            case 1: {
                // Only eight different names arise for this key number, each used under eight
                // record values. Odd ones carry quotes and a backslash, even ones end in a
                // newline.
                std::string s = "name " + std::to_string(i % 40) + (i % 2 ? " \"q\"\\" : "\n");
                it.key.assign(s.begin(), s.end());
                it.key.push_back(0);
                break;
            }
            // Runs from -49003 at i = 1 to 265052 at i = 316, so both signs are covered.
            case 2: append(it.key, static_cast<int32_t>(-50000 + i * 997)); break;
            case 3: {
                std::string c = cities[i % 3];
                // The length byte counts the city, its terminating zero and the two bytes of the
                // year, but not itself.
                it.key.push_back(static_cast<uint8_t>(c.size() + 3));
                it.key.insert(it.key.end(), c.begin(), c.end());
                it.key.push_back(0);
                append(it.key, static_cast<int16_t>(1900 + i % 13));
                break;
            }
            case 4:
                // The length byte is followed by that many bytes: i = 3 gives 04 ff 03 06 09. 0xFF
                // never occurs in UTF-8, so these keys cannot be dumped as text. The resize below
                // finds the size already right.
                it.key.push_back(static_cast<uint8_t>(1 + i % 9));
                for (int k = 0; k <= i % 9; ++k)
                    it.key.push_back(static_cast<uint8_t>(k == 0 ? 0xFF : i * k));
                it.key.resize(it.key[0] + 1u);
                break;
            default: {
                std::string s = i % 2 ? "Long" : "long";  // one key under case folding
                it.key.assign(s.begin(), s.end());
                it.key.push_back(0);
                break;
            }
            }
            // The library gets a copy padded to 256 bytes; it.key keeps the exact key bytes, which
            // are what the dump is compared with.
            Bytes keybuf = it.key;
            keybuf.resize(256);
            ASSERT_EQ(CDUPADD(&h, static_cast<int16_t>(it.keynum), keybuf.data(), it.rcval,
                              it.data.data(), static_cast<int16_t>(it.data.size())),
                      0)
                << i;
            written.push_back(std::move(it));
        }
        ASSERT_EQ(MCLOSE(&h), 0);
    }

    // With --items the pieces of an item come back joined on one line. The piece counts are summed
    // so that the entry-by-entry dump further down can be held against them.
    Ran items = tool({"dump", f, "--json", "--items", "--segments", "3:istring,short/desc"});
    ASSERT_EQ(items.status, 0) << items;
    std::vector<Item> dumped;
    int64_t pieces = 0;
    for (const json& j : json_lines(items.out)) {
        EXPECT_FALSE(j.contains("broken")) << j;
        pieces += j["pieces"].get<int64_t>();
        dumped.push_back(item_from_json(j));
    }
    // The dump follows the order of the tree, with folded case and years downwards, while
    // `written` is in the order of adding. Sorting both by raw bytes makes them comparable.
    std::sort(written.begin(), written.end());
    std::sort(dumped.begin(), dumped.end());
    // Compared as a bool so that a mismatch prints two counts and not the bytes of every item.
    EXPECT_TRUE(dumped == written)
        << dumped.size() << " items dumped, " << written.size() << " written";

    // Entry by entry: one line a piece, the last piece marked once an item.
    Ran entries = tool({"dump", f, "--json"});
    ASSERT_EQ(entries.status, 0) << entries;
    auto lines = json_lines(entries.out);
    EXPECT_EQ(static_cast<int64_t>(lines.size()), pieces);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const json& j) { return j["last"].get<bool>(); }),
              static_cast<long>(written.size()));
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(ByteOrders, ExactContents, ::testing::Values(1, 2), [](const auto& info) {
    return info.param == 1 ? "LowFirst" : "HighFirst";
});

// ---- building a file from a shell ----------------------------------------

TEST_F(Tool, CreateAddFindDeleteFromTheCommandLine) {
    const std::string f = path("script.idx");
    const std::string segs = "3:istring,long/desc";
    struct Step {
        std::vector<std::string> args;
        int status;
        std::string says;  // in stdout or stderr
    };
    // The steps share one file and depend on their order. Status 0 means done, 1 that an entry
    // exists already or was not found, 2 that the request could not be carried out. For example,
    // --unique with record value 9 is refused although that value is new, because the key itself
    // is there; plain -r 2 then adds a second entry under it.
    const std::vector<Step> steps = {
        {{"create", f, "--key", "1:string", "--key", "2:long", "--key", "3:segmented", "--segments",
          segs},
         0,
         "key numbers: 1 string, 2 long, 3 segmented"},
        {{"create", f, "--key", "1:long"}, 2, "already exists"},
        {{"add", f, "1", "anna", "--data", "first"}, 0, "added 1 \"anna\" rcval=0 len=5"},
        {{"add", f, "1", "anna", "--data", "again"}, 1, "exists already"},
        {{"add", f, "1", "anna", "--unique", "-r", "9"}, 1, "exists already"},
        {{"add", f, "1", "anna", "-r", "2", "--data-hex", "00ff"}, 0, "rcval=2 len=2"},
        {{"add", f, "1", "anna", "--replace", "--data", "changed"}, 0, "len=7"},
        {{"add", f, "2", "-5", "--new-record"}, 0, "added 2 -5 rcval=1"},
        {{"add", f, "2", "12x"}, 2, "not a whole number"},
        {{"add", f, "3", "Oslo|1990"}, 2, "describe its segments with --segments 3"},
        {{"add", f, "3", "Oslo|1990", "--segments", segs}, 0, "(\"Oslo\", 1990)"},
        {{"add", f, "3", "oslo|2001", "-r", "4", "--segments", segs}, 0, "(\"oslo\", 2001)"},
        {{"add", f, "3", "Oslo", "--segments", segs}, 2, "has 1 segment(s)"},
        {{"find", f, "1", "anna"}, 0, "1 \"anna\" rcval=0 pieces=1 len=7 \"changed\""},
        {{"find", f, "1", "anna", "--all"}, 0, "rcval=2 pieces=1 len=2 hex:00ff"},
        {{"find", f, "1", "ann"}, 1, "no key \"ann\" under key number 1; the next key is \"anna\""},
        {{"find", f, "3", "OSLO", "--all", "--segments", segs}, 0, "(\"oslo\", 2001) rcval=4"},
        {{"delete", f, "1", "anna", "-r", "2"}, 0, "deleted 1 \"anna\" rcval=2"},
        {{"delete", f, "1", "anna", "-r", "2"},
         1,
         "no key \"anna\" under key number 1 with record value 2"},
        {{"add", f, "26", "x"}, 2, "KEYNUM"},
        {{"find", f, "1"}, 2, "either as KEY or with --key-hex"},
    };
    for (const Step& s : steps) {
        std::string line;
        for (const auto& a : s.args) line += a + " ";
        SCOPED_TRACE(line);
        Ran r = tool(s.args);
        EXPECT_EQ(r.status, s.status) << r;
        // Results and complaints go to different streams, so both are searched together.
        EXPECT_NE((r.out + r.err).find(s.says), std::string::npos) << r;
    }
    // Only the first segment is given. A search accepts that, where adding "Oslo" alone was
    // refused above, and it matches both spellings because case is folded. Each entry takes one
    // line, so the newlines count the entries.
    Ran both = tool({"find", f, "3", "oslo", "--all", "--segments", segs});
    EXPECT_EQ(std::count(both.out.begin(), both.out.end(), '\n'), 2)
        << "both Oslo entries: " << both;

    Ran dump = tool({"dump", f, "--json", "--items", "--segments", segs});
    ASSERT_EQ(dump.status, 0) << dump;
    auto lines = json_lines(dump.out);
    // What the steps leave: "anna" with record value 0, -5, and the two Oslo keys; "anna" with
    // record value 2 was deleted. Fatal, because the lines are indexed next.
    ASSERT_EQ(lines.size(), 4u) << dump;
    EXPECT_EQ(lines[0]["data"], "changed");
    EXPECT_EQ(lines[1]["key"], -5);
    EXPECT_EQ(lines[2]["key"], json::parse(R"(["oslo", 2001])")) << "the later year sorts first";
    EXPECT_EQ(lines[3]["key"], json::parse(R"(["Oslo", 1990])"));
    EXPECT_EQ(tool({"check", f, "--segments", segs}).status, 0);
}

// ---- damaged and foreign files -------------------------------------------

struct Damage {
    const char* name;
    std::function<void(const std::string& file)> apply;
    // The exit status of check: 0 for a sound tree, 1 for a file it could walk and found damaged,
    // 2 for one it could not open as an index.
    int check_status;
    const char* says;  // what check tells about it
};

TEST_F(Tool, DamagedAndForeignFilesGetClearAnswers) {
    const std::string source = make_example();
    // Kept in memory so that each entry of the table damages a fresh copy. The lambdas hold it by
    // reference and run only inside this test.
    const Bytes good = read_file(source);
    const Damage damages[] = {
        {"cut leaf chain",
         [&](const std::string& f) {
             Bytes b = good;
             for (int32_t n = 0; n < node_slots(b); ++n) {
                 RawNode r = raw_node(b, n);
                 // Takes the first filled leaf with a neighbour on both sides, so the cut falls
                 // inside a chain. At an outer end a missing sibling would be nothing unusual.
                 if (r.level == 0 && r.nentries > 0 && r.right >= 0 && r.left >= 0) {
                     int32_t none = -1;
                     std::memcpy(b.data() + node_offset(n) + 4, &none, 4);
                     break;
                 }
             }
             write_file(f, b);
         },
         1, "right sibling -1, expected"},
        {"zeroed interior node",
         [&](const std::string& f) {
             Bytes b = good;
             for (int32_t n = 0; n < node_slots(b); ++n)
                 if (raw_node(b, n).level == 1) {
                     // A zeroed node reads as level 0, the level of a leaf, where its parent's
                     // level calls for 1. That contradiction is what check reports.
                     std::fill_n(b.begin() + static_cast<long>(node_offset(n)), KR_NODELEN, 0);
                     break;
                 }
             write_file(f, b);
         },
         1, "level 0, expected 1"},
        {"wrong signature",
         [&](const std::string& f) {
             Bytes b = good;
             b[516] = 'W';
             write_file(f, b);
         },
         2, "not an index file"},
        {"truncated",
         [&](const std::string& f) {
             write_file(f, Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2)));
         },
         2, "cut short"},
        {"random bytes",
         [&](const std::string& f) {
             std::mt19937 rng(3);
             Bytes b(20000);
             for (auto& c : b) c = static_cast<uint8_t>(rng());
             write_file(f, b);
         },
         2, "not an index file"},
        {"sparse file claiming 2^31 - 1 node slots",
         [&](const std::string& f) {
             Bytes b = good;
             const int32_t huge = INT32_MAX;
             std::memcpy(b.data() + 548, &huge, 4);  // next node
             std::memcpy(b.data() + 564, &huge, 4);  // node slots
             write_file(f, b);
             // The file grows to match the slot count in the header, as a hole where the file
             // system supports it. The size needs 64-bit arithmetic. The tree itself is untouched,
             // so check must still say sound, and within its 30 seconds, which rules out work on
             // every claimed slot.
             std::filesystem::resize_file(f, KR_BLOCKLEN + uint64_t{KR_NODELEN} * uint64_t{huge});
         },
         0, "sound"},
        {"zero length", [&](const std::string& f) { write_file(f, {}); }, 2, "is empty"},
        {"directory", [&](const std::string& f) { ASSERT_EQ(::mkdir(f.c_str(), 0755), 0); }, 2,
         "is a directory"},
    };
    int n = 0;
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        // The number is the position in the table. The dump at the end of the test opens
        // damaged0.idx and relies on the cut leaf chain staying first.
        const std::string f = path("damaged" + std::to_string(n++) + ".idx");
        d.apply(f);
        Ran check = tool({"check", f, "--segments", kPhoneSegments}, 30);
        EXPECT_EQ(check.status, d.check_status) << check;
        EXPECT_NE((check.out + check.err).find(d.says), std::string::npos) << check;
        if (d.check_status == 1) {
            EXPECT_NE(check.out.find(f + ": node "), std::string::npos) << check;
        }
        // Each reading command must end by itself with status 0, 1 or 2, whatever the damage: no
        // signal, no hang. Where check could not open the file, the others must fail with 2 as
        // well and name the file in the message.
        for (std::vector<std::string> args : {std::vector<std::string>{"info", f},
                                              {"dump", f, "--json"},
                                              {"dump", f, "--items", "--segments", kPhoneSegments},
                                              {"find", f, "1", "Berg, Anna"}}) {
            SCOPED_TRACE(args[0]);
            Ran r = tool(args, 30);
            EXPECT_FALSE(r.timed_out) << r;
            EXPECT_EQ(r.signal, 0) << r;
            EXPECT_TRUE(r.status >= 0 && r.status <= 2) << r;
            if (d.check_status == 2) {
                EXPECT_EQ(r.status, 2) << r;
                EXPECT_NE(r.err.find("noldb3: " + f + ": "), std::string::npos) << r;
            }
            if (r.status == 0 && args[1] == "--json") json_lines(r.out);  // still well formed
        }
    }
    // The damage that dump can see it reports, and it lists what it reached.
    const std::string cut = path("damaged0.idx");
    // The cut chain costs only the rest of its own key number: dump reports the break, goes on to
    // the later key numbers and ends with status 1.
    Ran dump = tool({"dump", cut});
    EXPECT_EQ(dump.status, 1) << dump;
    EXPECT_NE(dump.err.find("the leaf chain ends at node"), std::string::npos) << dump;
    EXPECT_NE(dump.out.find("# key number 4"), std::string::npos)
        << "later key numbers are still listed";
}

TEST_F(Tool, AFileWithoutReadPermission) {
    const std::string f = make_example();
    ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
    // The directory is opened to everyone so that the refusal comes from the file's own mode and
    // not from the path leading to it.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    // Root reads everything; the tool runs as nobody instead.
    auto as_nobody = [] {
        // The group ids go first, because once the user id is given up the process may no longer
        // change them.
        return ::geteuid() != 0 ||
               (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0);
    };
    for (const char* cmd : {"info", "dump", "check"}) {
        Ran r = run_program({kTool, cmd, f}, 30, as_nobody);
        // 77 means the ids could not be changed, 127 that the program could not be started, as
        // when its own directory is closed to nobody. Neither says anything about the tool, so the
        // test is skipped.
        if (r.status == 77 || r.status == 127)
            GTEST_SKIP() << "cannot run the tool without privilege";
        EXPECT_EQ(r.status, 2) << r;
        EXPECT_NE(r.err.find(f + ": no permission to read it"), std::string::npos) << r;
    }
}

// ---- next to another program ---------------------------------------------

const SEGDESC kPhoneSegs[] = {
    {KT_ISTRING, 0, 0, 0, {}}, {KT_LONG, 0, 0, 1, {}}, {KR_SEGEND, 0, 0, 0, {}}};
// The segments must agree with kPhoneSegments, which describes the same key to the tool. Key
// numbers 2 and 3, which the file also holds, are not listed.
const KEYDESC kPhoneKeys[] = {
    {1, KT_ISTRING, nullptr}, {4, KT_SEGMENTED, kPhoneSegs}, {0, 0, nullptr}};

// The other program adds keys for a while; info and dump run meanwhile,
// answer in good time, and leave the other program's work intact.
TEST_F(Tool, ReadsAFileAnotherProgramIsChanging) {
    const std::string f = make_example();
    const std::string stop = path("tools-done");
    // The two sides go in step: the worker says 1 after 50 keys, the parent runs the tools and
    // creates the stop file, the worker says 2 and waits for a word, then checks its work and says
    // 1 or 0.
    Child worker([&](Child& me) {
        IDXFILE h{};
        if (BOPEN(&h, f.c_str(), 'S', 2, kPhoneKeys) != 0 || h.openmode != 'S') return me.say(0);
        int added = 0, failed = 0;
        // Key, record value and data length all follow from the running number, so the check
        // afterwards can recompute them. Failures are only counted, since this runs in the child
        // and the parent learns of them through the last message.
        auto add = [&] {
            std::string key = "Worker " + std::to_string(added);
            std::string data(300 + added % 700, 'w');
            if (CUNQADD(&h, 1, key.c_str(), 1000 + added, data.data(),
                        static_cast<int16_t>(data.size())) != 0)
                ++failed;
            ++added;
            ::usleep(300);
        };
        while (added < 50) add();
        me.say(1);
        // On until the tools are done (a while, should they hang).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::access(stop.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) add();
        me.say(2);
        me.hear();
        // Everything it added is there, and the tree is sound.
        char buf[1024];
        // Data lengths run from 300 to 999, so each item fits the buffer. A wrong retdatalen
        // counts as a failure as much as a missing key.
        for (int i = 0; i < added; ++i) {
            std::string key = "Worker " + std::to_string(i);
            if (CFIND(&h, 1, key.c_str(), 1000 + i, buf, sizeof buf) != 0 ||
                h.retdatalen != 300 + i % 700)
                ++failed;
        }
        if (!nol::check_structure(&h).sound()) ++failed;
        if (MCLOSE(&h) != 0) ++failed;
        me.say(failed == 0 ? 1 : 0);
    });
    // Blocks until the first 50 keys are in, which is what lets the dump below be held to at least
    // 188 + 50 lines.
    ASSERT_EQ(worker.hear(), 1) << "the worker opened the file shared";
    // The limit of 20 seconds is longer than the lock wait, so a tool that meets a lock gets to
    // give its own answer before it is killed.
    Ran info = tool({"info", f}, kLockWait + 10);
    Ran dump = tool({"dump", f, "--json", "--keynum", "1"}, kLockWait + 10);
    // Only the existence of the file counts, so it is written empty.
    write_file(stop, {});
    EXPECT_EQ(worker.hear(), 2);
    worker.say(1);
    EXPECT_EQ(worker.hear(), 1) << "the worker found its keys and a sound tree";
    EXPECT_EQ(worker.finish(), 0);

    EXPECT_EQ(info.status, 0) << info;
    EXPECT_NE(info.out.find("opened            shared, read only"), std::string::npos) << info;
    // Ending below the lock wait shows that the tool got its turn between the worker's updates.
    EXPECT_LT(info.seconds, kLockWait) << info;
    ASSERT_EQ(dump.status, 0) << dump;
    auto lines = json_lines(dump.out);
    EXPECT_GE(lines.size(), 188u + 50u);
    // Strictly rising tuples rule out both disorder and repeats; pieces of one item differ in
    // their piece number. Keys are compared by bytes here while key number 1 folds case, so the
    // names in the file have to sort alike both ways.
    for (size_t i = 1; i < lines.size(); ++i)  // in key order, with no entry twice
        EXPECT_LT(
            std::make_tuple(lines[i - 1]["key"].get<std::string>(),
                            lines[i - 1]["rcval"].get<int>(), lines[i - 1]["piece"].get<int>()),
            std::make_tuple(lines[i]["key"].get<std::string>(), lines[i]["rcval"].get<int>(),
                            lines[i]["piece"].get<int>()))
            << i;
}

// Another program keeps the update lock past the lock wait: the tool gives
// up after the wait with a clear message, and the holder is not disturbed.
TEST_F(Tool, GivesUpAfterTheLockWaitWhenTheFileStaysBusy) {
    const std::string f = make_example();
    // The child says 1 only after STRTREAD has succeeded, then stays inside that bracket until the
    // parent has seen the tool end, so the file is busy for the tool's whole run.
    Child holder([&](Child& me) {
        IDXFILE h{};
        if (BOPEN(&h, f.c_str(), 'S', 2, kPhoneKeys) != 0 || STRTREAD(&h) != 0) return me.say(0);
        me.say(1);
        me.hear();
        char buf[512];
        // Evaluated left to right, stopping at the first failure: a search still inside the
        // bracket, its end, another search outside it, and the close. All have to work after the
        // tool has come and gone.
        bool ok = CFIND(&h, 1, "Berg, Bruno", 0, buf, sizeof buf) >= 0 && ENDREAD(&h) == 0 &&
                  CFIND(&h, 1, "Berg, Bruno", 0, buf, sizeof buf) == 1 && MCLOSE(&h) == 0;
        me.say(ok ? 1 : 0);
    });
    ASSERT_EQ(holder.hear(), 1);
    // 25 seconds leave room for the full lock wait; a tool that never gave up would be killed and
    // show status -1 in place of 2.
    Ran info = tool({"info", f}, kLockWait + 15);
    holder.say(1);
    EXPECT_EQ(holder.hear(), 1) << "the holder went on as before";
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_EQ(info.status, 2) << info;
    EXPECT_NE(info.err.find(f + ": is busy"), std::string::npos) << info;
    // The accepted span is 9 to 15 seconds: the lower bound shows that the tool did wait, the
    // upper that it gave up on time.
    EXPECT_GT(info.seconds, kLockWait - 1) << info;
    EXPECT_LT(info.seconds, kLockWait + 5) << info;
}

}  // namespace
