// The calls both SQLite engines of the benchmark make on their connection:
// every failure ends the run with SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <string>

#include "bench/workload.h"

namespace bench {

class SqliteConn {
protected:
    void check(int rc, const char* what) {
        if (rc != SQLITE_OK)
            fail(std::string("sqlite: ") + what + ": " + (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
    }
    void exec(const std::string& sql) {
        check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
    }
    void prepare(sqlite3_stmt** s, const char* sql) {
        check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr), sql);
    }
    // Runs a statement that returns no row, and makes it ready again.
    void step_done(sqlite3_stmt* s, const char* what) {
        int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) check(rc == SQLITE_ROW ? SQLITE_MISUSE : rc, what);
    }

    sqlite3* db_ = nullptr;
};

}  // namespace bench
