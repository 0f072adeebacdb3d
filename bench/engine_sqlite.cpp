// SQLite: a WITHOUT ROWID table keyed by a BLOB, prepared statements, WAL.
#include <sqlite3.h>

#include <string>

#include "bench/sqlite_conn.h"
#include "bench/workload.h"

namespace bench {
namespace {

// The six statements are compiled once in create and reused, so the phases time their execution
// and not the parsing. Each must be reset after use before it can be bound or run again.
class Sqlite final : public Engine, SqliteConn {
public:
    Sqlite(uint32_t n, const Shape& shape) : n_(n), key_len_(shape.key_len()), data_len_(shape.data_len) {}

    ~Sqlite() override {
        // Statements go first, because sqlite3_close refuses a connection that still has some.
        finalize();
        if (db_) sqlite3_close(db_);
    }

    void create(const std::string& dir) override {
        dir_ = dir;
        check(sqlite3_open((dir + "/bench.sqlite").c_str(), &db_), "open");
        // A page cache large enough for the file, as the other engines get.
        exec("PRAGMA cache_size=-" + std::to_string(cache_kib(n_, key_len_ + data_len_)));
        exec("PRAGMA journal_mode=WAL");
        // No syncs during the bulk phases; begin_durable turns them on.
        exec("PRAGMA synchronous=OFF");
        exec("CREATE TABLE kv(k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID");
        // Compiling needs the table, so the statements are prepared after it is created.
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
        // SQLITE_STATIC makes no copy: key and data must stay valid until the statement has run,
        // which happens before this method returns.
        sqlite3_bind_blob(ins_, 1, k.b, k.len, SQLITE_STATIC);
        sqlite3_bind_blob(ins_, 2, data, data_len_, SQLITE_STATIC);  // never null: empty, not NULL
        step_done(ins_, "INSERT");
    }

    bool lookup(const Key& k, uint8_t* out) override {
        sqlite3_bind_blob(get_, 1, k.b, k.len, SQLITE_STATIC);
        int rc = sqlite3_step(get_);
        bool found = rc == SQLITE_ROW;
        if (found) {
            if (sqlite3_column_bytes(get_, 0) != data_len_) fail("sqlite: data length");
            // Empty data comes back as a null pointer.
            if (data_len_ > 0) std::memcpy(out, sqlite3_column_blob(get_, 0), static_cast<size_t>(data_len_));
        } else if (rc != SQLITE_DONE) {
            check(rc, "SELECT");
        }
        // The reset comes after the copy, since it invalidates the column's memory. Without it the
        // statement would stay active and the next bind would fail.
        sqlite3_reset(get_);
        return found;
    }

    uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) override {
        uint64_t count = 0;
        int rc;
        while ((rc = sqlite3_step(scan_)) == SQLITE_ROW) {
            if (sqlite3_column_bytes(scan_, 0) != key_len_ || sqlite3_column_bytes(scan_, 1) != data_len_)
                fail("sqlite: scan lengths");
            ++count;
            const void* data = sqlite3_column_blob(scan_, 1);
            // Both pointers hold only until the next step. Empty data is passed as empty_, so
            // visit never gets a null data pointer.
            if (!visit(static_cast<const uint8_t*>(sqlite3_column_blob(scan_, 0)),
                       data != nullptr ? static_cast<const uint8_t*>(data) : empty_))
                break;
        }
        // SQLITE_ROW here means that visit stopped the scan early. The reset then lets the next
        // scan begin at the first row.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) check(rc, "scan");
        sqlite3_reset(scan_);
        return count;
    }

    void erase(const Key& k) override {
        sqlite3_bind_blob(del_, 1, k.b, k.len, SQLITE_STATIC);
        step_done(del_, "DELETE");
        // Deleting a key that is not there succeeds in SQL, so the number of changed rows is what
        // shows it.
        if (sqlite3_changes(db_) != 1) fail("sqlite: DELETE removed no row");
    }

    // Must run outside a transaction, so after end_bulk. In WAL mode FULL syncs the log at each
    // commit.
    void begin_durable() override { exec("PRAGMA synchronous=FULL"); }

    // Autocommit: each statement is its own transaction, synced at commit.
    void durable_insert(const Key& k, const uint8_t* data) override { insert(k, data); }

    void close() override {
        // Sets the statement pointers to null, and finalizing null does nothing, so the destructor
        // can run after close.
        finalize();
        if (db_) check(sqlite3_close(db_), "close");
        db_ = nullptr;
    }

    uint64_t file_bytes() const override { return dir_bytes(dir_); }

    // 160 bytes a key of the default shape (16 + 32 bytes), 3 more a byte
    // beyond.
    static uint64_t cache_kib(uint32_t n, int entry) {
        const uint64_t more = entry > 48 ? 3 * static_cast<uint64_t>(entry - 48) : 0;
        return 16384 + uint64_t{n} * (160 + more) / 1024;
    }

private:
    void finalize() {
        for (sqlite3_stmt** s : {&ins_, &get_, &del_, &scan_, &begin_, &commit_}) {
            sqlite3_finalize(*s);
            *s = nullptr;
        }
    }

    uint32_t n_;
    int key_len_, data_len_;
    const uint8_t empty_[1] = {0};
    std::string dir_;
    sqlite3_stmt *ins_ = nullptr, *get_ = nullptr, *del_ = nullptr, *scan_ = nullptr;
    sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> make_sqlite(uint32_t n, const Shape& shape) { return std::make_unique<Sqlite>(n, shape); }

}  // namespace bench
