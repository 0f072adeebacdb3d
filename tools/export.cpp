// export and import: a file's stored items out to SQLite, JSON lines or
// CSV for today's tools, and JSON lines back into a new index file. The
// JSON lines form keeps everything a dump shows (key types, byte order,
// custom area, counters and every item), so a round trip is lossless.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "tools/commands.h"
#include "tools/indexfile.h"
#include "tools/listing.h"

namespace noltool {
namespace {

using nlohmann::json;

// These three values are the contract between export and import: run_import compares the name and
// the version with the first line before it reads anything else from it, so a change in the lines'
// layout needs a new version number.
constexpr const char* kFormatName = "noldb3-export";
constexpr int kFormatVersion = 1;
constexpr int kCustomMax = 512;

// An output file that export makes: it must not exist yet, and it is
// removed again when the export does not finish.
class NewFile {
public:
    // Claims the name before anything is opened under it. The throw leaves the constructor, so the
    // destructor does not run and a file that was there before is not removed. A lookup that fails
    // with an error refuses the name too, as exists() then returns false and just ec tells.
    explicit NewFile(std::string path) : path_(std::move(path)) {
        std::error_code ec;
        if (std::filesystem::exists(path_, ec) || ec)
            throw ToolError(kExitFail, path_ + ": already exists; nothing was written");
    }
    // Runs on the normal way out and while an exception unwinds, so remove() gets an error code
    // and cannot throw. A file that was never created is no error here.
    ~NewFile() {
        if (!kept_) {
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    // A copy would remove the same path a second time, perhaps after the first owner had decided
    // to keep it.
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    const std::string& path() const { return path_; }
    // To be called last, once the output is complete and closed without error; until then leaving
    // the scope deletes the file.
    void keep() { kept_ = true; }

private:
    std::string path_;
    bool kept_ = false;
};

// Lines to stdout or to a new file.
class LineOut {
public:
    // Without a path file_ stays empty, and that is what the other methods test to choose stdout.
    explicit LineOut(const std::optional<std::string>& path) {
        if (!path) return;
        // The name has to be claimed before the stream opens it: an ofstream truncates an existing
        // file on opening, so the other order would destroy the file that NewFile is there to
        // protect.
        file_.emplace(*path);
        stream_.open(*path, std::ios::binary);
        if (!stream_) throw ToolError(kExitFail, *path + ": cannot be created");
    }
    void line(const std::string& text) {
        if (file_) {
            stream_ << text << '\n';
            if (!stream_) throw ToolError(kExitFail, file_->path() + ": write failed");
        } else {
            out_.line(text);
        }
    }
    // A file has no reader that can go away, so this turns true for stdout alone.
    bool closed() const { return !file_ && out_.closed(); }
    void finish() {
        if (!file_) return out_.finish();
        // Text may still sit in the stream's buffer, and closing writes it out. The state is
        // therefore tested after close(), and the file is kept only when that last write went well
        // too.
        stream_.close();
        if (!stream_) throw ToolError(kExitFail, file_->path() + ": write failed");
        file_->keep();
    }

private:
    // Declared before stream_ because members are destroyed in reverse order: the stream closes
    // first, then NewFile removes an unfinished file.
    std::optional<NewFile> file_;
    std::ofstream stream_;
    Output out_;
};

// ---- SQLite -------------------------------------------------------------------

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// One table a key number: the key rendered by its key type, the key's
// bytes, the record value and the data. Table names are made from key
// numbers only and every value is bound, so no content reaches the SQL.
class SqliteSink final : public EntrySink {
public:
    SqliteSink(IndexFile& f, const std::string& path) : f_(f), path_(path) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
        // SQLite usually hands back a handle even when the open fails, and that handle must be
        // closed and holds the error text. So db_ takes it before rc is looked at.
        db_.reset(db);
        if (rc != SQLITE_OK) fail("cannot be created");
        // Without a journal SQLite cannot roll back. That costs nothing here, since NewFile
        // deletes the whole database when the export does not finish.
        exec("PRAGMA journal_mode=OFF");
        // One transaction spans the whole export, up to the COMMIT in finish(); otherwise each
        // INSERT would be a transaction of its own.
        exec("BEGIN");
        exec("CREATE TABLE keynums (keynum INTEGER PRIMARY KEY, type TEXT NOT NULL, "
             "items INTEGER NOT NULL)");
    }

    // Has to come before the entries of key number k, as it makes the table and the statement that
    // entry() fills. It first closes the account of the key number before it.
    void key_number(int k) override {
        end_key_number();
        const std::string t = "key_" + std::to_string(k);
        // The key column has no declared type, so SQLite converts nothing: a number stays an
        // integer and the text 007 stays text.
        exec("CREATE TABLE " + t +
             " (key, key_bytes BLOB NOT NULL, rcval INTEGER NOT NULL, data BLOB NOT NULL)");
        exec("CREATE INDEX " + t + "_key ON " + t + " (key)");
        insert_ = prepare("INSERT INTO " + t + " VALUES (?, ?, ?, ?)");
        keynum_ = k;
        items_ = 0;
    }

    // Binds all four parameters anew for each row, which is why a reset without clearing the old
    // bindings is enough.
    void entry(const Listed& e) override {
        sqlite3_stmt* s = insert_.get();
        json j;
        put_key(j, e.type, e.segs, e.key.data(), e.key.size());
        // put_key leaves out "key" when the key is given as bytes alone. Such a key goes into the
        // key column as a blob, the same as in key_bytes.
        if (!j.contains("key")) {
            bind(sqlite3_bind_blob(s, 1, blob(e.key), static_cast<int>(e.key.size()),
                                   SQLITE_TRANSIENT));
        } else if (j["key"].is_number()) {
            bind(sqlite3_bind_int64(s, 1, j["key"].get<int64_t>()));
        } else {
            // Segment values come as a JSON array and are stored as its text, for example ["a",5].
            const std::string text = j["key"].is_string() ? j["key"].get<std::string>()
                                                          : j["key"].dump();
            // SQLITE_TRANSIENT makes SQLite take its own copy. It is needed here because text goes
            // out of scope before sqlite3_step reads the value.
            bind(sqlite3_bind_text(s, 1, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT));
        }
        bind(sqlite3_bind_blob(s, 2, blob(e.key), static_cast<int>(e.key.size()),
                               SQLITE_TRANSIENT));
        bind(sqlite3_bind_int64(s, 3, e.rcval));
        bind(sqlite3_bind_blob(s, 4, blob(e.data), static_cast<int>(e.data.size()),
                               SQLITE_TRANSIENT));
        if (sqlite3_step(s) != SQLITE_DONE) fail("INSERT failed");
        sqlite3_reset(s);
        ++items_;
    }

    // Must be called after the last entry. It adds the keynums row still owing, then commits; if
    // it throws, the database is not kept.
    void finish() {
        end_key_number();
        exec("COMMIT");
        // sqlite3_close refuses with SQLITE_BUSY while a statement is still alive, so the INSERT
        // goes first. release() then hands over the handle, so db_ does not close it again.
        insert_.reset();
        if (sqlite3_close(db_.release()) != SQLITE_OK) fail("could not be closed");
    }

private:
    // An empty blob is bound as a zero-length blob, not as NULL.
    static const void* blob(const Bytes& b) {
        // sqlite3_bind_blob takes a null pointer as NULL, which the NOT NULL columns would reject,
        // and data() of an empty vector may be null. The byte pointed to is not read, as the
        // length is 0.
        static const uint8_t none = 0;
        return b.empty() ? &none : b.data();
    }

    // The count is known once the entries are through, so the row is written late: after three
    // entries of key number 1, key_number(2) or finish() inserts 1, its type name and 3. A keynum_
    // of 0 means nothing is owing, which also covers an export without key numbers.
    void end_key_number() {
        if (keynum_ == 0) return;
        Stmt s = prepare("INSERT INTO keynums VALUES (?, ?, ?)");
        const std::string type = type_name(f_.type(keynum_));
        bind(sqlite3_bind_int(s.get(), 1, keynum_));
        bind(sqlite3_bind_text(s.get(), 2, type.c_str(), -1, SQLITE_TRANSIENT));
        bind(sqlite3_bind_int64(s.get(), 3, items_));
        if (sqlite3_step(s.get()) != SQLITE_DONE) fail("INSERT failed");
        keynum_ = 0;
    }

    [[noreturn]] void fail(const std::string& what) {
        std::string msg = path_ + ": " + what;
        // After finish() has released the handle db_ is null, and the message goes out without
        // SQLite's text.
        if (db_) msg += std::string(" (SQLite: ") + sqlite3_errmsg(db_.get()) + ")";
        throw ToolError(kExitFail, msg);
    }
    void exec(const std::string& sql) {
        if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail("\"" + sql + "\" failed");
    }
    Stmt prepare(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            fail("\"" + sql + "\" failed");
        return Stmt(s);
    }
    void bind(int rc) {
        if (rc != SQLITE_OK) fail("a value could not be bound");
    }

    IndexFile& f_;
    std::string path_;
    // Declared before insert_, so that on destruction the statement is finalized before its
    // database is closed.
    std::unique_ptr<sqlite3, DbClose> db_;
    Stmt insert_;
    int keynum_ = 0;
    int64_t items_ = 0;
};

// ---- JSON lines and CSV ---------------------------------------------------------

// The first line of the JSON lines form: what the file is besides its items.
json file_description(IndexFile& f, const std::vector<std::string>& segment_specs) {
    IDXFILE* h = f.h();
    json d;
    d["format"] = kFormatName;
    d["version"] = kFormatVersion;
    // The first marker byte tells the order: 1, 0, 0, 0 is low byte first, 0, 0, 0, 1 high byte
    // first. Import turns the word back into 1 or 2 for BCREATE.
    d["byte_order"] = h->byteorder[0] == 1 ? "low" : "high";
    json types = json::array();
    // The low five bits hold the type. All 32 places are written, the unused place 0 included, so
    // that the position in the array is the key number; import insists on 32.
    for (int k = 0; k < 32; ++k) types.push_back(h->keytype[k] & 31);
    d["key_types"] = types;
    // The specs are kept as they were given to export, so import can parse them with
    // parse_segments again.
    d["segments"] = segment_specs;
    uint8_t custom[kCustomMax];
    int16_t rc = CGETCUST(h, custom, kCustomMax);
    if (rc != 0) fail_call(f.path(), "CGETCUST", rc);
    // CGETCUST leaves the length of the custom area in retdatalen. It is read at once, before the
    // next call uses the same handle.
    d["custom_hex"] = to_hex(custom, static_cast<size_t>(h->retdatalen));
    rc = CGETCNT(h);
    if (rc != 0) fail_call(f.path(), "CGETCNT", rc);
    // CGETCNT delivers its result in reqrcval. Import puts this value back with CSETCNT and the
    // record counter with CSETREC.
    d["user_counter"] = h->reqrcval;
    d["record_counter"] = h->nextrec;
    return d;
}

class JsonLinesSink final : public EntrySink {
public:
    explicit JsonLinesSink(LineOut& out) : out_(out) {}
    void entry(const Listed& e) override { out_.line(listed_json(e).dump()); }
    bool closed() const override { return out_.closed(); }

private:
    LineOut& out_;
};

// Quotes a field when it holds a comma, a quote or a line break, and doubles the quotes inside:
// a,"b" becomes "a,""b""". Other fields pass unchanged.
std::string csv_field(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// keynum,key,rcval,data: the key as text or a number (segment values as a
// JSON array), the data as text, or hex:... when it is not text.
class CsvSink final : public EntrySink {
public:
    // The heading is written on construction, so it precedes the entries and is there even when
    // none follow.
    explicit CsvSink(LineOut& out) : out_(out) { out_.line("keynum,key,rcval,data"); }
    void entry(const Listed& e) override {
        json j;
        put_key(j, e.type, e.segs, e.key.data(), e.key.size());
        std::string key;
        if (!j.contains("key"))
            key = "hex:" + j["key_hex"].get<std::string>();
        else
            key = j["key"].is_string() ? j["key"].get<std::string>() : j["key"].dump();
        const std::string data = is_text(e.data.data(), e.data.size())
                                     ? std::string(e.data.begin(), e.data.end())
                                     : "hex:" + to_hex(e.data.data(), e.data.size());
        out_.line(std::to_string(e.keynum) + "," + csv_field(key) + "," +
                  std::to_string(e.rcval) + "," + csv_field(data));
    }
    bool closed() const override { return out_.closed(); }

private:
    LineOut& out_;
};

// ---- import -----------------------------------------------------------------

[[noreturn]] void bad_line(const std::string& in, int64_t line, const std::string& what) {
    throw ToolError(kExitFail, in + ":" + std::to_string(line) + ": " + what);
}

// Hex wins when both forms are there. An item with neither is taken as one with empty data.
Bytes data_of(const json& j) {
    if (j.contains("data_hex")) return parse_hex(j["data_hex"].get<std::string>());
    const std::string d = j.value("data", std::string());
    return Bytes(d.begin(), d.end());
}

}  // namespace

int run_export(const ExportOptions& opt) {
    IndexFile f(opt.file, false, opt.segments);
    const WalkOptions walk{opt.keynum, true};
    int rc;
    if (opt.format == ExportFormat::Sqlite) {
        if (!opt.out) throw ToolError(kExitFail, "--to sqlite needs the name of the new database");
        NewFile out(*opt.out);
        // Made after out and so destroyed before it: the database is closed by the time NewFile
        // removes an unfinished file.
        SqliteSink sink(f, out.path());
        // A nonzero code from the walk does not discard the output; it is finished, kept and the
        // code returned at the end. An exception does discard it.
        rc = walk_entries(f, walk, sink);
        sink.finish();
        out.keep();
    } else {
        LineOut out(opt.out);
        if (opt.format == ExportFormat::JsonLines) {
            // The description has to be the first line, as import reads its key types, segment
            // lists and byte order before it can create the file.
            out.line(file_description(f, opt.segment_specs).dump());
            JsonLinesSink sink(out);
            rc = walk_entries(f, walk, sink);
        } else {
            CsvSink sink(out);
            rc = walk_entries(f, walk, sink);
        }
        out.finish();
    }
    f.close();
    return rc;
}

int run_import(const ImportOptions& opt) {
    std::ifstream file_in;
    std::istream* in = &std::cin;
    if (opt.in != "-") {
        file_in.open(opt.in, std::ios::binary);
        if (!file_in) throw ToolError(kExitFail, opt.in + ": cannot be read");
        in = &file_in;
    }
    std::string text;
    int64_t line = 1;
    if (!std::getline(*in, text)) bad_line(opt.in, line, "empty; expected the lines of export --to jsonl");
    json d;
    try {
        d = json::parse(text);
    } catch (const json::exception&) {
        bad_line(opt.in, line, "not JSON");
    }
    if (!d.is_object() || d.value("format", "") != kFormatName)
        bad_line(opt.in, line, "does not begin with the description that export --to jsonl writes");
    if (d.value("version", 0) != kFormatVersion)
        bad_line(opt.in, line, "written in another version of the form");

    std::vector<int> types;
    SegmentMap segments = opt.segments;
    std::string custom_hex, order;
    int32_t user_counter = 0, record_counter = 0;
    try {
        types = d.at("key_types").get<std::vector<int>>();
        for (const std::string& spec : d.at("segments").get<std::vector<std::string>>()) {
            SegmentMap one;
            parse_segments(spec, one);
            // insert() leaves a key number that is already present alone, so a list from the
            // command line beats the one in the description.
            segments.insert(one.begin(), one.end());  // --segments comes first
        }
        custom_hex = d.at("custom_hex").get<std::string>();
        order = d.at("byte_order").get<std::string>();
        user_counter = d.at("user_counter").get<int32_t>();
        record_counter = d.at("record_counter").get<int32_t>();
    } catch (const json::exception& e) {
        bad_line(opt.in, line, std::string("a value of the description is missing or wrong: ") +
                                   e.what());
    }
    // The size is settled here because the loop below indexes types by key number without a
    // further check.
    if (types.size() != 32 || (order != "low" && order != "high"))
        bad_line(opt.in, line, "key types or byte order not as export writes them");
    const Bytes custom = parse_hex(custom_hex);
    if (custom.size() > kCustomMax) bad_line(opt.in, line, "custom area longer than 512 bytes");

    std::vector<KEYDESC> list;
    // Place 0 is skipped, as key numbers start at 1. A key number is listed when it has a type or
    // a segment list. The entries point into segments, which must stay unchanged and alive as long
    // as the handle is in use.
    for (int k = 1; k <= KR_MAXKEYNUM; ++k) {
        const auto* segs = segments_of(segments, k);
        if (types[static_cast<size_t>(k)] != 0 || segs)
            list.push_back({static_cast<uint8_t>(k), static_cast<uint8_t>(types[static_cast<size_t>(k)]),
                            segs ? segs->data() : nullptr});
    }
    list.push_back({0, 0, nullptr});

    auto h = std::make_unique<IDXFILE>();
    int16_t rc = BCREATE(h.get(), opt.file.c_str(), 'E', order == "low" ? 1 : 2, list.data());
    // Cleanup is set up further down, after BCREATE has succeeded. A file that already existed is
    // therefore never deleted by a failed import.
    if (rc == KR_EXISTS)
        throw ToolError(kExitFail, opt.file + ": already exists; nothing was changed");
    if (rc != 0) fail_call(opt.file, "BCREATE", rc);
    // From here on a failure leaves no half-built file behind.
    struct Cleanup {
        IDXFILE* h;
        const std::string& path;
        bool done = false;
        ~Cleanup() {
            if (done) return;
            MCLOSE(h);
            std::remove(path.c_str());
        }
    } cleanup{h.get(), opt.file};

    // The file is new and ours alone: its nodes are written at close.
    if ((rc = CSETFILE(h.get(), 0)) != 0) fail_call(opt.file, "CSETFILE", rc);
    int64_t items = 0;
    while (std::getline(*in, text)) {
        // Counted before blank lines are skipped, so the number in a message matches the line in
        // the input.
        ++line;
        if (text.empty()) continue;
        Bytes key, data;
        int keynum = 0;
        int32_t rcval = 0;
        try {
            json j = json::parse(text);
            keynum = j.at("keynum").get<int>();
            // Checked before the number is used as an index into keytype and narrowed to int16_t.
            if (keynum < 1 || keynum > 30) bad_line(opt.in, line, "key number outside 1..30");
            const unsigned type = h->keytype[keynum] & 31u;
            // Without its segment list a segmented key number would sort
            // otherwise than in the file exported.
            if (type == KT_SEGMENTED && segments_of(segments, keynum) == nullptr)
                bad_line(opt.in, line,
                         "key number " + std::to_string(keynum) +
                             " is segmented: give its segment list with --segments " +
                             std::to_string(keynum) + ":TYPE,TYPE... (export keeps the one "
                             "it was given)");
            // The bytes are taken as they are when given in hex; otherwise the key is built from
            // its value by the key type and segment list.
            if (j.contains("key_hex"))
                key = parse_hex(j["key_hex"].get<std::string>());
            else
                key = key_from_json(j.at("key"), type, segments_of(segments, keynum));
            rcval = j.at("rcval").get<int32_t>();
            data = data_of(j);
        } catch (const json::exception& e) {
            bad_line(opt.in, line, std::string("not an item as export writes it: ") + e.what());
        } catch (const ToolError& e) {
            bad_line(opt.in, line, e.what());
        }
        if (key.size() > kMaxKeyLen) bad_line(opt.in, line, "key longer than 242 bytes");
        // 32767 is the largest length an int16_t can hold, and CDUPADD takes the length as one.
        if (data.size() > 32767) bad_line(opt.in, line, "data longer than 32767 bytes");
        // CDUPADD is given no key length, so the key goes into a 256-byte buffer filled up with
        // zeros. The 242-byte limit above leaves at least 14 zero bytes behind the longest key.
        Bytes keybuf = key;
        keybuf.resize(256, 0);
        rc = CDUPADD(h.get(), static_cast<int16_t>(keynum), keybuf.data(), rcval, data.data(),
                     static_cast<int16_t>(data.size()));
        if (rc == KR_NOTFOUND)
            bad_line(opt.in, line, "the same key and record value came before");
        if (rc != 0) fail_call(opt.file, "CDUPADD", rc);
        ++items;
    }
    // getline stops at the end of the input and on a read error alike; bad() tells the two apart.
    if (in->bad()) throw ToolError(kExitFail, opt.in + ": read failed");
    // The custom area and both counters are set after the last item, so the exported values stand
    // whatever the adds did to them.
    if ((rc = CSETCUST(h.get(), custom.data(), static_cast<int16_t>(custom.size()))) != 0)
        fail_call(opt.file, "CSETCUST", rc);
    if ((rc = CSETCNT(h.get(), user_counter)) != 0) fail_call(opt.file, "CSETCNT", rc);
    if ((rc = CSETREC(h.get(), record_counter)) != 0) fail_call(opt.file, "CSETREC", rc);
    // Set before MCLOSE so that Cleanup does not close the handle a second time. A failed close
    // therefore has to remove the file itself.
    cleanup.done = true;
    if ((rc = MCLOSE(h.get())) != 0) {
        std::remove(opt.file.c_str());
        fail_call(opt.file, "MCLOSE", rc);
    }
    std::printf("imported %lld items into %s\n", static_cast<long long>(items), opt.file.c_str());
    return kExitOk;
}

}  // namespace noltool
