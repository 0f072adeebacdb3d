// export and import run as the tool: what SQLite finds in an export, the
// dump of an imported file against the source file's, and inputs and outputs
// that must be refused without leaving anything behind.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tools/tool_fixture.h"

namespace {

using nlohmann::json;
using nol::test::json_lines;
using nol::test::kPhoneSegments;
using nol::test::Ran;
using nol::test::hex_bytes;
using nol::test::tool;
using Bytes = std::vector<uint8_t>;

// Turns the data of one dump item back into raw bytes, whichever of two forms the item carries:
// data_hex is decoded, otherwise the data string is taken byte for byte. One of the two must be
// present, because operator[] on a const json needs an existing key.
Bytes data_of(const json& j) {
    if (j.contains("data_hex")) return hex_bytes(j["data_hex"]);
    std::string d = j["data"];
    return Bytes(d.begin(), d.end());
}

class Export : public nol::test::Tool {
protected:
    // The temporary stream closes at the end of the statement, so the text is complete before the
    // tool is run on it. Binary mode keeps newlines as given, and an older file of that name is
    // replaced.
    void write_text(const std::string& name, const std::string& text) {
        std::ofstream(path(name), std::ios::binary) << text;
    }
};

// Every stored item of the example's file is found in the SQLite database
// by its key as a query would give it, with its record value and data.
TEST_F(Export, SqliteFindsEveryItemOfTheExample) {
    const std::string f = make_example();
    const std::string db_path = path("phone.db");
    Ran r = tool({"export", f, "--to", "sqlite", db_path, "--segments", kPhoneSegments});
    ASSERT_EQ(r.status, 0) << r;
    Ran items = tool({"dump", f, "--json", "--items", "--segments", kPhoneSegments});
    ASSERT_EQ(items.status, 0) << items;

    sqlite3* db = nullptr;
    // Opened read-only so that a database the export failed to write makes the open fail instead
    // of being created empty.
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // Items per key number as the dump lists them. The second half of the test holds both the
    // keynums table and the row counts of the key tables against it.
    std::map<int, int64_t> per_keynum;
    for (const json& j : json_lines(items.out)) {
        const int k = j["keynum"];
        ++per_keynum[k];
        // A table name cannot be a bound parameter, so the key number goes into the SQL text while
        // key and record value are bound. Both are in the condition because one key may stand
        // under several record values.
        const std::string sql = "SELECT rcval, data, hex(key_bytes) FROM key_" +
                                std::to_string(k) + " WHERE key = ? AND rcval = ?";
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
        const json& key = j["key"];
        // The binding follows the JSON type, since SQLite does not hold an integer and a text
        // equal unless a column's affinity converts one of them.
        if (key.is_number()) {
            sqlite3_bind_int64(s, 1, key.get<int64_t>());
        } else {
            // A key that is neither number nor string is looked up by its compact JSON text, so an
            // array of "a" and 1 would be bound as ["a",1] without blanks.
            const std::string text = key.is_string() ? key.get<std::string>() : key.dump();
            // SQLITE_TRANSIENT makes SQLite take its own copy; text is gone at the closing brace,
            // before the statement is stepped.
            sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        }
        sqlite3_bind_int64(s, 2, j["rcval"].get<int64_t>());
        ASSERT_EQ(sqlite3_step(s), SQLITE_ROW) << j;
        // Column 1 is data, counted from 0 in the SELECT. The pointer holds only until the next
        // step, so the bytes are compared first. For empty data SQLite may return null with length
        // 0, which gives an empty vector.
        const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(s, 1));
        EXPECT_EQ(Bytes(blob, blob + sqlite3_column_bytes(s, 1)), data_of(j)) << j;
        // A second row would mean that the export stored the same key and record value twice.
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    }
    EXPECT_EQ(per_keynum.size(), 4u);
    // Nothing more than the dump's items, and the key numbers described.
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT keynum, type, items FROM keynums", -1, &s, nullptr),
              SQLITE_OK);
    int rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
        ++rows;
        const int k = sqlite3_column_int(s, 0);
        // For a key number the dump did not show, per_keynum[k] yields 0, so a described key
        // number without items must say 0 too. This may add entries to the map, which is why its
        // size is checked before this loop.
        EXPECT_EQ(sqlite3_column_int64(s, 2), per_keynum[k]) << k;
        int64_t counted = 0;
        const std::string sql = "SELECT count(*) FROM key_" + std::to_string(k);
        sqlite3_stmt* c = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &c, nullptr), SQLITE_OK);
        if (sqlite3_step(c) == SQLITE_ROW) counted = sqlite3_column_int64(c, 0);
        sqlite3_finalize(c);
        EXPECT_EQ(counted, per_keynum[k]) << k;
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    // Without this count an empty keynums table would pass, as the loop above would check nothing.
    EXPECT_EQ(rows, 4);
}

// A file of every kind of key and binary data, in both byte orders, comes
// back from its JSON lines with the same dump, custom area and counters;
// a segmented key number without its segment list goes by its bytes.
TEST_F(Export, JsonLinesRoundTripGivesTheSameDump) {
    for (const char* order : {"low", "high"}) {
        SCOPED_TRACE(order);
        const std::string f = path(std::string(order) + ".idx");
        std::vector<std::string> create = {"create", f,           "--key",      "1:string",
                                           "--key",  "2:long",    "--key",      "3:segmented",
                                           "--key",  "5:counted", "--segments", "3:istring,short/desc"};
        // Low byte first is what create does without the option; the "byte order" line of info is
        // compared further down.
        if (std::string(order) == "high") create.push_back("--high-first");
        ASSERT_EQ(tool(create).status, 0);
        const std::string long_data(3000, 'z');  // several pieces
        const std::vector<std::vector<std::string>> adds = {
            {"1", "with \"quotes\", commas | bars \\ and\nnewlines", "--data", long_data},
            {"1", "", "--data-hex", "00ff10"},
            {"1", "x", "--rcval", "-5", "--data", "minus"},
            {"2", "-2147483648", "--data-hex", ""},
            {"2", "2147483647", "--new-record"},
            {"3", "Oslo|1999", "--data", "seg"},
            {"3", "a\\|b|-3", "--rcval", "9"},
            {"5", "cnt", "--data-hex", "deadbeef"}};
        for (const auto& a : adds) {
            std::vector<std::string> args = {"add", f};
            args.insert(args.end(), a.begin(), a.end());
            // The list is given with every add, though only the items of key number 3 are split by
            // it.
            args.insert(args.end(), {"--segments", "3:istring,short/desc"});
            Ran r = tool(args);
            ASSERT_EQ(r.status, 0) << r;
        }
        ASSERT_EQ(tool({"add", f, "1", "y", "--new-record"}).status, 0);

        // The export keeps the segment list it was given; without one the
        // import needs it, since the order of key number 3 rests on it.
        for (bool with_segments : {true, false}) {
            const std::vector<std::string> segs = {"--segments", "3:istring,short/desc"};
            // The "s" keeps the two rounds apart, as lows.jsonl and low.jsonl for the low order,
            // because an export refuses a name that exists.
            const std::string jl = path(std::string(order) + (with_segments ? "s" : "") + ".jsonl");
            const std::string back = path(std::string(order) + (with_segments ? "s" : "") + ".idx2");
            std::vector<std::string> args = {"export", f, "--to", "jsonl", jl};
            if (with_segments) args.insert(args.end(), segs.begin(), segs.end());
            Ran r = tool(args);
            ASSERT_EQ(r.status, 0) << r;
            args = {"import", jl, back};
            // The same import is first tried without the list and must fail. It must also leave no
            // file, or the second try, which writes to the same name, would be refused for that
            // reason.
            if (!with_segments) {
                r = tool(args);
                EXPECT_EQ(r.status, 2) << r;
                EXPECT_NE(r.err.find("key number 3 is segmented"), std::string::npos) << r;
                EXPECT_FALSE(std::filesystem::exists(back));
                args.insert(args.end(), segs.begin(), segs.end());
            }
            r = tool(args);
            ASSERT_EQ(r.status, 0) << r;
            // Both commands run on the source and then, with only a[1] exchanged, on the imported
            // file, so any difference in the output comes from the files.
            for (const std::string cmd : {"dump", "info"}) {
                std::vector<std::string> a = {cmd, f, "--segments", "3:istring,short/desc"};
                Ran was = tool(a);
                a[1] = back;
                Ran now = tool(a);
                ASSERT_EQ(was.status, 0) << was;
                // The dumps are compared whole but printed only up to 3000 characters each, which
                // EXPECT_EQ on the strings would not do.
                if (cmd == "dump") {
                    EXPECT_TRUE(now.out == was.out) << "was:\n" << was.out.substr(0, 3000)
                                                    << "\nnow:\n" << now.out.substr(0, 3000);
                } else {
                    // The header values carried over; the tree's shape may differ.
                    for (const char* field : {"byte order", "custom area", "user counter",
                                              "record counter", "data count"}) {
                        std::smatch m1, m2;
                        // Matches one whole line: the newline before it, its indentation, the
                        // field name and everything up to the next newline. The name and the value
                        // are thus compared together.
                        const std::regex line(std::string("\n *") + field + "[^\n]*");
                        std::regex_search(was.out, m1, line);
                        std::regex_search(now.out, m2, line);
                        EXPECT_EQ(m1.str(), m2.str()) << field;
                    }
                }
            }
        }
    }
}

// Without an output path the CSV goes to standard output. The key a, "b" is quoted for its comma
// and quotes, and its quotes are doubled; the data with a newline is quoted as well. The bytes 00
// 01 are not text and show as hex:0001, while bin needs no quotes.
TEST_F(Export, CsvQuotesWhatNeedsItAndShowsBinaryDataInHex) {
    const std::string f = path("c.idx");
    ASSERT_EQ(tool({"create", f, "--key", "1:string"}).status, 0);
    ASSERT_EQ(tool({"add", f, "1", "a, \"b\"", "--data", "line\ntwo"}).status, 0);
    ASSERT_EQ(tool({"add", f, "1", "bin", "--rcval", "3", "--data-hex", "0001"}).status, 0);
    Ran r = tool({"export", f, "--to", "csv"});
    ASSERT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "keynum,key,rcval,data\n1,\"a, \"\"b\"\"\",0,\"line\ntwo\"\n1,bin,3,hex:0001\n");
    // Key number 2 was never created in this file. Selecting it is no error and gives the header
    // line alone.
    r = tool({"export", f, "--to", "csv", "--keynum", "2"});
    EXPECT_EQ(r.status, 0) << r;
    EXPECT_EQ(r.out, "keynum,key,rcval,data\n");
}

// Nothing is overwritten, and a refused import leaves no file.
TEST_F(Export, RefusesExistingOutputsAndBadInputWithoutLeavingFiles) {
    const std::string f = make_example();
    write_text("taken.db", "mine");
    Ran r = tool({"export", f, "--to", "sqlite", path("taken.db")});
    EXPECT_EQ(r.status, 2) << r;
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r;
    // The message alone would not prove that the file was spared, so its four bytes are read back.
    EXPECT_EQ(nol::test::read_file(path("taken.db")), (std::vector<uint8_t>{'m', 'i', 'n', 'e'}));
    // Unlike CSV, a SQLite export must be given an output path.
    EXPECT_EQ(tool({"export", f, "--to", "sqlite"}).status, 2);
    EXPECT_EQ(tool({"export", f, "--to", "xml"}).status, 2);
    r = tool({"export", f, "--to", "jsonl", path("taken.db")});
    EXPECT_EQ(r.status, 2) << r;

    // This export must succeed: its lines are the raw material for the bad inputs below.
    ASSERT_EQ(tool({"export", f, "--to", "jsonl", path("good.jsonl")}).status, 0);
    EXPECT_EQ(tool({"import", path("good.jsonl"), f}).status, 2);  // exists already

    std::ifstream in(path("good.jsonl"));
    std::string head, first;
    // The first line describes the file and the second is its first item. A valid head lets an
    // input get past the format check, so that the faulty item is what gets refused.
    std::getline(in, head);
    std::getline(in, first);
    // Each case has a label for failures, the whole input, and a part of the message expected on
    // standard error. The "twice" case repeats a valid item, so only the repetition can be at
    // fault.
    const struct {
        const char* name;
        std::string text;
        const char* says;
    } bad[] = {
        {"empty", "", "empty"},
        {"not json", "{nope\n", "not JSON"},
        {"foreign", "{\"format\":\"other\"}\n", "does not begin"},
        {"twice", head + "\n" + first + "\n" + first + "\n", "came before"},
        {"keynum", head + "\n{\"keynum\":40,\"key\":\"x\",\"rcval\":1}\n", "outside 1..30"},
        {"key type", head + "\n{\"keynum\":3,\"key\":\"x\",\"rcval\":1}\n", "not a whole number"},
        {"no rcval", head + "\n{\"keynum\":1,\"key\":\"x\"}\n", "not an item"},
    };
    for (const auto& b : bad) {
        write_text("bad.jsonl", b.text);
        // All cases share one output name. A file left by one case would fail the last check here,
        // and could make the next import fail for the wrong reason.
        const std::string out = path("out.idx");
        r = tool({"import", path("bad.jsonl"), out});
        EXPECT_EQ(r.status, 2) << b.name << r;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << b.name << r;
        EXPECT_FALSE(std::filesystem::exists(out)) << b.name;
    }
}

}  // namespace
