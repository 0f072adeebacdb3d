// The record phase. N records of four fields: an L field with a unique
// key, an S field with a duplicate key (about ten records a value), a
// segmented key over the two, and 100 bytes of B data without a key; the
// records are added in a seeded random order, found by their L key and
// read in another, walked in the order of the S key, given a new S value
// and half of them deleted. SQLite holds the same rows in a table with a
// primary key and two secondary indexes. Every answer is checked.
#include "bench/records.h"

#include <noldb3.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "bench/sqlite_conn.h"
#include "bench/workload.h"

namespace bench {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kPayloadLen = 100;
constexpr int kGroupLen = 12;  // "g1234567" and its NUL, with room
// These numbers tie the field list to the key table of Noldb3Records and select the key in its
// finds and walks; both tables must use the same ones.
constexpr int16_t kIdKey = 1, kGroupKey = 2, kSegKey = 3;
constexpr uint32_t kChecks = 1000;  // sampled read-backs after update and delete

// The program's variables of one record.
struct Row {
    int32_t id = 0;
    char group[kGroupLen] = {};
    uint8_t payload[kPayloadLen] = {};
};

// Groups are compared only up to the NUL, because column_row leaves old bytes behind it; the
// payload has a fixed length and is compared whole.
bool same_row(const Row& a, const Row& b) {
    return a.id == b.id && std::strcmp(a.group, b.group) == 0 &&
           std::memcmp(a.payload, b.payload, kPayloadLen) == 0;
}

// What every record holds, made from its number.
struct RecordSet {
    uint32_t n = 0, groups = 1;
    std::vector<uint32_t> adds, finds, updates, deletes;
    std::vector<uint32_t> by_group;  // numbers in the order of the S key before the update

    // The hash input is 2x before the update and 2x + 1 after it, so record 5 hashes 10 and then
    // 11. groups is at least 1, which keeps the modulo defined.
    uint32_t group_of(uint32_t x, bool updated) const {
        return static_cast<uint32_t>(mix64(x * 2ull + (updated ? 1 : 0) + 0x5245434Full) % groups);
    }
    // A pure function of its arguments, so the checks rebuild the expected row instead of storing
    // it. Only the group depends on updated; the payload stays the same, which lets SQLite's
    // UPDATE set grp alone.
    Row row(uint32_t x, bool updated) const {
        Row r;
        r.id = static_cast<int32_t>(x);
        // Zero padding makes byte order equal number order while group numbers fit seven digits,
        // and by_group relies on that. The changed first letter makes the new value differ from
        // the old even when both hashes give the same number.
        std::snprintf(r.group, sizeof r.group, "%c%07u", updated ? 'u' : 'g', group_of(x, updated));
        // Thirteen rounds fill 100 bytes: twelve of 8 and a last one at j = 96 that copies only 4,
        // so the array is not overrun.
        for (int j = 0; j < kPayloadLen; j += 8) {
            const uint64_t v = mix64(x + 0x50415931ull + static_cast<uint64_t>(j) * 0x9E37ull);
            std::memcpy(r.payload + j, &v, std::min(8, kPayloadLen - j));
        }
        return r;
    }

    // Needs n of at least 1, since the shuffle counts down from n - 1 in unsigned arithmetic.
    // Below 20 records there is a single group.
    static RecordSet build(uint32_t n, uint64_t seed) {
        RecordSet s;
        s.n = n;
        s.groups = std::max<uint32_t>(1, n / 10);
        // Fisher-Yates shuffle of 0 to n - 1. Each salt gives its own order, and the same seed
        // repeats all four, so both engines get the same work.
        auto perm = [&](uint64_t salt) {
            std::vector<uint32_t> v(n);
            std::iota(v.begin(), v.end(), 0u);
            Rng rng(seed ^ salt);
            for (uint32_t i = n - 1; i > 0; --i) std::swap(v[i], v[rng.below(i + 1)]);
            return v;
        };
        s.adds = perm(0x11);
        s.finds = perm(0x22);
        s.updates = perm(0x33);
        s.deletes = perm(0x44);
        // Half rounded down: of 7 records, 3 are deleted and 4 stay.
        s.deletes.resize(n / 2);
        // Records of one S value follow in record-number order, that is,
        // in the order they were added.
        std::vector<uint32_t> recno(n);
        // Inverts adds: with adds = {2, 0, 1}, record 2 gets recno 0, record 0 gets 1 and record 1
        // gets 2. As no two are equal, the sort below has exactly one result.
        for (uint32_t i = 0; i < n; ++i) recno[s.adds[i]] = i;
        s.by_group = s.adds;
        std::sort(s.by_group.begin(), s.by_group.end(), [&](uint32_t a, uint32_t b) {
            const uint32_t ga = s.group_of(a, false), gb = s.group_of(b, false);
            return ga != gb ? ga < gb : recno[a] < recno[b];
        });
        return s;
    }
};

// What run_records needs of an engine. create comes first and close last, with file_bytes asked
// for after it. update_group and remove expect the id to exist and treat a missing one as a
// failure, while find_read reports it as false.
class RecordEngine {
public:
    virtual ~RecordEngine() = default;
    virtual void create(const std::string& dir, uint32_t n) = 0;
    // An engine without transactions keeps these empty defaults, and its phases then run as plain
    // calls.
    virtual void begin() {}
    virtual void commit() {}
    virtual void add(const Row& r) = 0;
    // False when there is no record with the id.
    virtual bool find_read(int32_t id, Row& out) = 0;
    // Every record in the order of the S key; false from visit stops.
    virtual uint64_t walk_groups(const std::function<bool(const Row&)>& visit) = 0;
    // Records of one S value come in the order they were added.
    virtual bool added_order() const = 0;
    virtual void update_group(const Row& r) = 0;
    virtual void remove(int32_t id) = 0;
    virtual uint64_t count() = 0;
    virtual void close() = 0;
    virtual uint64_t file_bytes() const = 0;
};

// ---- NOLDB3: the data-file calls -------------------------------------------

void must(int16_t rc, const char* call) {
    // Any nonzero code is fatal here, so a caller for which "not found" is a normal answer must
    // test for it first.
    if (rc != 0)
        fail(std::string(call) + " returned " + std::to_string(rc) + " (" + KRSTATUSTEXT(rc) + ")");
}

class Noldb3Records final : public RecordEngine {
public:
    // The list holds the addresses of vars_, so every record call moves data through that one
    // member. The object must therefore stay where it was built: a copy's list would still point
    // into the original.
    Noldb3Records() {
        list_[0] = {'L', KT_LONG, 'U', 4, kIdKey, &vars_.id};
        list_[1] = {'S', 'S', 'D', kGroupLen, kGroupKey, vars_.group};
        list_[2] = {'X', KT_SEGMENTED, 'D', 0, kSegKey, nullptr};
        list_[3] = {'B', 'N', 'N', kPayloadLen, 0, vars_.payload};
        list_[4] = {'E', 0, 0, 0, 0, nullptr};
    }
    // The result is dropped, since a destructor has nobody to report it to.
    ~Noldb3Records() override {
        if (open_) KRDCLOSE(&h_);
    }

    void create(const std::string& dir, uint32_t n) override {
        dir_ = dir;
        // About 6 images and 40 keys a leaf: a cache for the whole file.
        must(KRBUFNUML(static_cast<int32_t>(n / 4 + 64)), "KRBUFNUML");
        must(_DBCREATE(&h_, (dir + "/records.idx").c_str(), recbuf_, sizeof recbuf_, 'E', 1, kKeys),
             "_DBCREATE");
        // Set as soon as the file exists and before the next call, so the destructor's test is
        // right even if CSETFILE fails.
        open_ = true;
        // Nodes go to the disk when evicted and at close.
        must(CSETFILE(&h_, 0), "CSETFILE");
    }

    void add(const Row& r) override {
        // DADD takes its values from the variables the list points at, so the row has to be copied
        // there first.
        vars_ = r;
        must(DADD(&h_, list_), "DADD");
    }

    bool find_read(int32_t id, Row& out) override {
        // The find also makes the record current; read() passes no key and gets whichever record
        // was positioned last, so nothing may come between the two.
        const int16_t rc = KRDFIND(&h_, kIdKey, &id, KT_LONG, 1);
        if (rc == KR_NOTFOUND) return false;
        must(rc, "KRDFIND");
        read(out);
        return true;
    }

    uint64_t walk_groups(const std::function<bool(const Row&)>& visit) override {
        uint64_t count = 0;
        Row r;
        // The first call passes 3 to start the walk and the later ones 1 to go on. An empty file
        // gives KR_NOTFOUND at once and a count of 0.
        for (int16_t rc = DSEQ(&h_, kGroupKey, 3); rc != KR_NOTFOUND; rc = DSEQ(&h_, kGroupKey, 1)) {
            must(rc, "DSEQ");
            read(r);
            ++count;
            if (!visit(r)) break;
        }
        return count;
    }
    bool added_order() const override { return true; }

    void update_group(const Row& r) override {
        // DUPDATE is given no id and works on the record this find selects. The whole row is then
        // copied, since the list covers the payload too.
        must(KRDFIND(&h_, kIdKey, &r.id, KT_LONG, 1), "KRDFIND");
        vars_ = r;
        must(DUPDATE(&h_, list_), "DUPDATE");
    }

    void remove(int32_t id) override {
        must(KRDFIND(&h_, kIdKey, &id, KT_LONG, 1), "KRDFIND");
        must(DDELETE(&h_, list_), "DDELETE");
    }

    uint64_t count() override {
        must(DGETCNT(&h_), "DGETCNT");
        return static_cast<uint64_t>(h_.reqrcval);
    }

    void close() override {
        // Cleared before the call, so a failing KRDCLOSE is not repeated by the destructor.
        open_ = false;
        must(KRDCLOSE(&h_), "KRDCLOSE");
    }
    uint64_t file_bytes() const override { return dir_bytes(dir_); }

private:
    void read(Row& out) {
        list_[3].fl_len = kPayloadLen;  // the capacity; the read leaves the stored length
        must(KRDREAD(&h_, list_), "KRDREAD");
        // Also protects later writes: DADD and DUPDATE use the same list entry, and a shorter
        // length left in it would go into them.
        if (list_[3].fl_len != kPayloadLen) fail("KRDREAD: B field of " + std::to_string(list_[3].fl_len));
        out = vars_;
    }

    // The string segment comes before the long one, the counterpart of SQLite's index on (grp,
    // id).
    static constexpr SEGDESC kSegs[] = {
        {KT_STRING, 1, 0, 0, {}}, {KT_LONG, 0, 0, 0, {}}, {KR_SEGEND, 0, 0, 0, {}}};
    // Numbers and types must agree with list_, and the zero entry ends the table.
    static constexpr KEYDESC kKeys[] = {{kIdKey, KT_LONG, nullptr},
                                        {kGroupKey, KT_STRING, nullptr},
                                        {kSegKey, KT_SEGMENTED, kSegs},
                                        {0, 0, nullptr}};
    IDXFILE h_{};
    bool open_ = false;
    std::string dir_;
    uint8_t recbuf_[1024] = {};
    Row vars_;
    FIELDDESC list_[5];
};

// ---- SQLite: one table, its primary key and two indexes ----------------------

class SqliteRecords final : public RecordEngine, SqliteConn {
public:
    ~SqliteRecords() override { close_db(); }

    void create(const std::string& dir, uint32_t n) override {
        dir_ = dir;
        check(sqlite3_open((dir + "/records.sqlite").c_str(), &db_), "open");
        // A negative cache_size counts KiB: a million records give 16384 + 390625 = 407009. The
        // 64-bit product matters from about 10.7 million records, where n * 400 no longer fits 32
        // bits.
        exec("PRAGMA cache_size=-" + std::to_string(16384 + uint64_t{n} * 400 / 1024));
        exec("PRAGMA journal_mode=WAL");
        // SQLite hands its writes to the system without waiting for the disk, so the timed commits
        // contain no sync.
        exec("PRAGMA synchronous=OFF");
        exec("CREATE TABLE rec(id INTEGER PRIMARY KEY, grp TEXT NOT NULL, payload BLOB NOT NULL)");
        exec("CREATE INDEX rec_grp ON rec(grp)");
        exec("CREATE INDEX rec_grp_id ON rec(grp, id)");
        prepare(&ins_, "INSERT INTO rec(id, grp, payload) VALUES(?1, ?2, ?3)");
        prepare(&get_, "SELECT grp, payload FROM rec WHERE id = ?1");
        // INDEXED BY makes the prepare fail rather than let the planner walk another index, such
        // as rec_grp_id. Rows of one group then come in id order, not in the order added, hence
        // added_order() is false.
        prepare(&walk_, "SELECT id, grp, payload FROM rec INDEXED BY rec_grp ORDER BY grp");
        prepare(&upd_, "UPDATE rec SET grp = ?2 WHERE id = ?1");
        prepare(&del_, "DELETE FROM rec WHERE id = ?1");
        prepare(&count_, "SELECT count(*) FROM rec");
        prepare(&begin_, "BEGIN");
        prepare(&commit_, "COMMIT");
    }
    void begin() override { step_done(begin_, "BEGIN"); }
    void commit() override { step_done(commit_, "COMMIT"); }

    void add(const Row& r) override {
        sqlite3_bind_int(ins_, 1, r.id);
        // SQLITE_STATIC means SQLite keeps the pointer and copies nothing; r outlives the step,
        // which runs before add returns.
        sqlite3_bind_text(ins_, 2, r.group, -1, SQLITE_STATIC);
        sqlite3_bind_blob(ins_, 3, r.payload, kPayloadLen, SQLITE_STATIC);
        step_done(ins_, "INSERT");
    }

    bool find_read(int32_t id, Row& out) override {
        sqlite3_bind_int(get_, 1, id);
        const int rc = sqlite3_step(get_);
        const bool found = rc == SQLITE_ROW;
        if (found) {
            out.id = id;
            column_row(get_, 0, out);
        } else if (rc != SQLITE_DONE) {
            check(rc, "SELECT");
        }
        // Comes after column_row, because the column pointers end with the reset. Without it the
        // open SELECT would also hold its read transaction.
        sqlite3_reset(get_);
        return found;
    }

    uint64_t walk_groups(const std::function<bool(const Row&)>& visit) override {
        uint64_t count = 0;
        Row r;
        int rc;
        while ((rc = sqlite3_step(walk_)) == SQLITE_ROW) {
            r.id = sqlite3_column_int(walk_, 0);
            column_row(walk_, 1, r);
            ++count;
            if (!visit(r)) break;
        }
        // When visit stops the walk, rc is still SQLITE_ROW, which is no error.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) check(rc, "SELECT ORDER BY grp");
        sqlite3_reset(walk_);
        return count;
    }
    bool added_order() const override { return false; }

    void update_group(const Row& r) override {
        sqlite3_bind_int(upd_, 1, r.id);
        sqlite3_bind_text(upd_, 2, r.group, -1, SQLITE_STATIC);
        step_done(upd_, "UPDATE");
        // An UPDATE that matches nothing still finishes normally, so the change count is the only
        // sign of a missing id; the same holds for DELETE.
        if (sqlite3_changes(db_) != 1) fail("sqlite: UPDATE changed no row");
    }

    void remove(int32_t id) override {
        sqlite3_bind_int(del_, 1, id);
        step_done(del_, "DELETE");
        if (sqlite3_changes(db_) != 1) fail("sqlite: DELETE removed no row");
    }

    uint64_t count() override {
        if (sqlite3_step(count_) != SQLITE_ROW) check(sqlite3_errcode(db_), "count");
        const auto c = static_cast<uint64_t>(sqlite3_column_int64(count_, 0));
        sqlite3_reset(count_);
        return c;
    }

    void close() override { close_db(); }
    uint64_t file_bytes() const override { return dir_bytes(dir_); }

private:
    // Expects the group at col and the payload at col + 1. Both lengths are checked before
    // copying, and a group may have at most 11 bytes to leave room for the NUL.
    void column_row(sqlite3_stmt* s, int col, Row& r) {
        const int glen = sqlite3_column_bytes(s, col);
        if (glen >= kGroupLen || sqlite3_column_bytes(s, col + 1) != kPayloadLen)
            fail("sqlite: column lengths");
        std::memcpy(r.group, sqlite3_column_text(s, col), static_cast<size_t>(glen));
        r.group[glen] = 0;
        std::memcpy(r.payload, sqlite3_column_blob(s, col + 1), kPayloadLen);
    }
    // Statements go first, as sqlite3_close refuses while any is left. Everything is nulled, so
    // the destructor's call after close() finds nothing to do.
    void close_db() {
        for (sqlite3_stmt** s : {&ins_, &get_, &walk_, &upd_, &del_, &count_, &begin_, &commit_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
        if (db_) check(sqlite3_close(db_), "close");
        db_ = nullptr;
    }

    std::string dir_;
    sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *walk_ = nullptr, *upd_ = nullptr;
    sqlite3_stmt *del_ = nullptr, *count_ = nullptr, *begin_ = nullptr, *commit_ = nullptr;
};

std::unique_ptr<RecordEngine> make_record_engine(const std::string& name) {
    if (name == "noldb3") return std::make_unique<Noldb3Records>();
    if (name == "sqlite") return std::make_unique<SqliteRecords>();
    fail("unknown record engine " + name);
}

// print_records looks results up by these names, so they must match the ones run_records passes to
// phase(); a mismatch prints as nan.
const char* const kRecordPhases[] = {"add", "find+read", "seq", "update", "delete"};

}  // namespace

const std::vector<std::string>& record_engines() {
    static const std::vector<std::string> names = {"noldb3", "sqlite"};
    return names;
}

// The phases build on each other: by_group describes the groups before the update, so the walk
// must precede it, and the checks after the delete expect updated rows.
json run_records(const std::string& name, uint32_t n, uint64_t seed, const std::string& dir) {
    const RecordSet s = RecordSet::build(n, seed);
    auto e = make_record_engine(name);
    e->create(dir, n);
    json phases = json::array();
    // Each phase is one transaction where the engine has them, its commit
    // timed with it.
    auto phase = [&](const char* what, uint64_t ops, const std::function<void()>& body) {
        // Building and comparing rows inside a body is timed as well, equally for both engines, so
        // it pulls their ratio towards 1.
        const auto t0 = Clock::now();
        e->begin();
        body();
        e->commit();
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        phases.push_back({{"phase", what}, {"ops", ops}, {"ns_total", ns}, {"ns_per_op", ns / ops}});
    };
    auto expect_row = [&](uint32_t x, bool updated, const char* when) {
        Row got;
        if (!e->find_read(static_cast<int32_t>(x), got))
            fail(std::string(when) + ": record " + std::to_string(x) + " not found");
        if (!same_row(got, s.row(x, updated)))
            fail(std::string(when) + ": record " + std::to_string(x) + " reads back wrong");
    };

    phase("add", n, [&] {
        for (uint32_t x : s.adds) e->add(s.row(x, false));
    });
    phase("find+read", n, [&] {
        for (uint32_t x : s.finds) expect_row(x, false, "find+read");
    });
    phase("seq", n, [&] {
        uint64_t i = 0;
        std::string last;
        std::string bad;
        // The visitor notes the fault and stops the walk instead of failing inside it, so the
        // engine can finish its statement first. i >= n is tested before by_group[i] is read.
        const uint64_t walked = e->walk_groups([&](const Row& r) {
            const auto x = static_cast<uint32_t>(r.id);
            if (i >= n || r.id < 0 || x >= n || !same_row(r, s.row(x, false)))
                bad = "record " + std::to_string(r.id) + " reads back wrong";
            else if (e->added_order() ? x != s.by_group[i] : r.group < last)
                bad = "record " + std::to_string(x) + " out of order at " + std::to_string(i);
            last = r.group;
            ++i;
            return bad.empty();
        });
        if (!bad.empty()) fail("seq: " + bad);
        if (walked != n) fail("seq: " + std::to_string(walked) + " records");
    });
    phase("update", n, [&] {
        for (uint32_t x : s.updates) e->update_group(s.row(x, true));
    });
    // Untimed, and at most 1000 records in find order, an order unrelated to that of the updates.
    for (uint32_t i = 0; i < std::min(n, kChecks); ++i) expect_row(s.finds[i], true, "update");
    phase("delete", s.deletes.size(), [&] {
        for (uint32_t x : s.deletes) e->remove(static_cast<int32_t>(x));
    });
    if (e->count() != n - s.deletes.size()) fail("delete: " + std::to_string(e->count()) + " records left");
    // Marks the deleted ids, so the sample can check both sides: deleted records must be gone and
    // the others must still hold their updated row.
    std::vector<bool> gone(n);
    for (uint32_t x : s.deletes) gone[x] = true;
    Row got;
    for (uint32_t i = 0, checked = 0; i < n && checked < kChecks; ++i) {
        const uint32_t x = s.finds[i];
        if (gone[x]) {
            if (e->find_read(static_cast<int32_t>(x), got))
                fail("delete: record " + std::to_string(x) + " still found");
        } else {
            expect_row(x, true, "delete");
        }
        ++checked;
    }
    // The size is taken after closing, when cached nodes have been written and SQLite has folded
    // its log into the database.
    e->close();
    return {{"engine", name}, {"n", n}, {"phases", phases}, {"file_bytes", e->file_bytes()}};
}

// Runs are matched by engine and size. A missing or failed run yields NAN, which carries into the
// ratio, so the table still prints beside the error line.
void print_records(const json& runs, const std::vector<uint32_t>& sizes) {
    auto find = [&](const std::string& engine, uint32_t n) -> const json* {
        for (const auto& r : runs)
            if (r["engine"] == engine && r["n"] == n) return &r;
        return nullptr;
    };
    auto ns_of = [](const json* r, const char* phase) -> double {
        if (r == nullptr || !r->contains("phases")) return NAN;
        for (const auto& p : (*r)["phases"])
            if (p["phase"] == phase) return p["ns_per_op"].get<double>();
        return NAN;
    };
    for (uint32_t n : sizes) {
        const json *me = find("noldb3", n), *sq = find("sqlite", n);
        if (me == nullptr && sq == nullptr) continue;
        std::printf("\nRecords, N = %u (ns per record; xsqlite = NOLDB3 / SQLite, below 1 is faster)\n", n);
        for (const json* r : {me, sq})
            if (r != nullptr && r->contains("error"))
                std::printf("  %s FAILED: %s\n", (*r)["engine"].get<std::string>().c_str(),
                            (*r)["error"].get<std::string>().c_str());
        std::printf("%-10s %10s %10s %8s\n", "phase", "noldb3", "sqlite", "xsqlite");
        for (const char* phase : kRecordPhases) {
            const double a = ns_of(me, phase), b = ns_of(sq, phase);
            std::printf("%-10s %10.0f %10.0f %8.2f\n", phase, a, b, a / b);
        }
        // Divides by the records left after the delete phase, n - n / 2: 4 when n is 7.
        if (me && sq && me->contains("file_bytes") && sq->contains("file_bytes"))
            std::printf("%-10s %10.1f %10.1f   (bytes a record left, after close)\n", "file",
                        (*me)["file_bytes"].get<double>() / (n - n / 2),
                        (*sq)["file_bytes"].get<double>() / (n - n / 2));
    }
}

}  // namespace bench
