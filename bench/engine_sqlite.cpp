// SQLite: a WITHOUT ROWID table keyed by a BLOB, prepared statements, WAL.
#include <sqlite3.h>

#include <string>

#include "bench/sqlite_conn.h"
#include "bench/workload.h"

namespace bench {
namespace {

class Sqlite final : public Engine, SqliteConn {
public:
    explicit Sqlite(uint32_t n) : n_(n) {}

    ~Sqlite() override {
        finalize();
        if (db_) sqlite3_close(db_);
    }

    void create(const std::string& dir) override {
        dir_ = dir;
        check(sqlite3_open((dir + "/bench.sqlite").c_str(), &db_), "open");
        // A page cache large enough for the file, as the other engines get.
        exec("PRAGMA cache_size=-" + std::to_string(cache_kib(n_)));
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=OFF");
        exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
        prepare(&ins_, "INSERT INTO kv(k, v) VALUES(?1, ?2)");
        prepare(&get_, "SELECT v FROM kv WHERE k = ?1");
        prepare(&del_, "DELETE FROM kv WHERE k = ?1");
        prepare(&scan_, "SELECT k, v FROM kv ORDER BY k");
        prepare(&begin_, "BEGIN");
        prepare(&commit_, "COMMIT");
    }

    void begin_bulk(bool) override { step_done(begin_, "BEGIN"); }
    void end_bulk() override { step_done(commit_, "COMMIT"); }

    void insert(const Key& k, const uint8_t* data) override {
        sqlite3_bind_blob(ins_, 1, k.b, kKeyLen, SQLITE_STATIC);
        sqlite3_bind_blob(ins_, 2, data, kDataLen, SQLITE_STATIC);
        step_done(ins_, "INSERT");
    }

    bool lookup(const Key& k, uint8_t* out) override {
        sqlite3_bind_blob(get_, 1, k.b, kKeyLen, SQLITE_STATIC);
        int rc = sqlite3_step(get_);
        bool found = rc == SQLITE_ROW;
        if (found) {
            if (sqlite3_column_bytes(get_, 0) != kDataLen) fail("sqlite: data length");
            std::memcpy(out, sqlite3_column_blob(get_, 0), kDataLen);
        } else if (rc != SQLITE_DONE) {
            check(rc, "SELECT");
        }
        sqlite3_reset(get_);
        return found;
    }

    uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) override {
        uint64_t count = 0;
        int rc;
        while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
            if (sqlite3_column_bytes(scan_, 0) != kKeyLen || sqlite3_column_bytes(scan_, 1) != kDataLen)
                fail("sqlite: scan lengths");
            ++count;
            if (!visit(static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 0)),
                       static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 1))))
                break;
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) check(rc, "scan");
        sqlite3_reset(scan_);
        return count;
    }

    void erase(const Key& k) override {
        sqlite3_bind_blob(del_, 1, k.b, kKeyLen, SQLITE_STATIC);
        step_done(del_, "DELETE");
        if (sqlite3_changes(db_) != 1) fail("sqlite: DELETE removed no row");
    }

    void begin_durable() override { exec("PRAGMA synchronous=FULL"); }

    // Autocommit: each statement is its own transaction, synced at commit.
    void durable_insert(const Key& k, const uint8_t* data) override { insert(k, data); }

    void close() override {
        finalize();
        if (db_) check(sqlite3_close(db_), "close");
        db_ = nullptr;
    }

    uint64_t file_bytes() const override { return dir_bytes(dir_); }

    static uint64_t cache_kib(uint32_t n) { return 16384 + uint64_t{n} * 160 / 1024; }

private:
    void finalize() {
        for (sqlite3_stmt** s : {&ins_, &get_, &del_, &scan_, &begin_, &commit_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
    }

    uint32_t n_;
    std::string dir_;
    sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *del_ = nullptr, *scan_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> make_sqlite(uint32_t n) { return std::make_unique<Sqlite>(n); }

}  // namespace bench
