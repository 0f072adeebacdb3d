// A scratch database of customers: a unique name under key number 1, a
// city under 2 (duplicates allowed) and a balance without a key, with a
// context block and the helpers the database-call tests share.
#pragma once

#include <noldb3.h>

#include <cstring>
#include <string>
#include <type_traits>

#include "btree/structure_check.h"
#include "database/context.h"
#include "database/retry.h"
#include "multiuser/lockbytes.h"
#include "test_support.h"

namespace database_test {

inline constexpr int32_t kId32 = 0x01020304;
inline constexpr int16_t kId16 = 0x0506;
inline constexpr int16_t kName = 1;
inline constexpr int16_t kCity = 2;

struct Customer {
    char name[32] = {};
    char city[32] = {};
    int32_t balance = 0;
    FIELDDESC list[4];

    Customer() {
        list[0] = {'S', 'S', 'U', sizeof name, kName, name};
        list[1] = {'S', 'S', 'D', sizeof city, kCity, city};
        list[2] = {'L', 'N', 'N', 4, 0, &balance};
        list[3] = {'E', 0, 0, 0, 0, nullptr};
    }
    Customer(const Customer&) = delete;
    Customer& operator=(const Customer&) = delete;
    void set(const std::string& n, const std::string& c, int32_t b) {
        std::snprintf(name, sizeof name, "%s", n.c_str());
        std::snprintf(city, sizeof city, "%s", c.c_str());
        balance = b;
    }
};

// The custom area with the identifier in the machine's order.
inline void identifier_block(uint8_t (&custom)[512], int32_t id32 = kId32, int16_t id16 = kId16) {
    std::memset(custom, 0, sizeof custom);
    std::memcpy(custom + 506, &id32, 4);
    std::memcpy(custom + 510, &id16, 2);
}

// The scratch database in a local scratch directory (`Dir` TempDir) or on
// the first mount of a network volume (NetDir).
template <class Dir>
class DatabaseIn : public Dir {
protected:
    void SetUp() override {
        Dir::SetUp();
        if (this->IsSkipped() || this->HasFatalFailure()) return;
        nol::forget_system_version();
        nol::reset_lock_backoff();
        ASSERT_EQ(DBINIT(&ctx_), 1);
        if constexpr (std::is_base_of_v<nol::test::NetDir, Dir>)
            file_ = this->path(0, "customers.db");
        else
            file_ = this->path("customers.db");
    }
    void TearDown() override {
        if (CHECKPSP(&db_.dbfile) == 'O') DBCLOSE(&db_);
        DBDONE(&ctx_);
        nol::forget_system_version();
        Dir::TearDown();
    }
    int16_t create(int16_t flags = 0) {
        uint8_t custom[512];
        identifier_block(custom);
        return DBCREATE(ctx_, &db_, recbuf_, sizeof recbuf_, file_.c_str(), flags, custom);
    }
    int16_t open(DBHANDLE* db, int16_t flags, int32_t id32 = kId32, int16_t id16 = kId16) {
        return DBOPEN(ctx_, db, recbuf_, sizeof recbuf_, file_.c_str(), flags, id32, id16);
    }
    // Creates the file, closes it and opens it again with `flags`.
    void create_and_open(int16_t flags) {
        ASSERT_EQ(create(), 1) << db_.dbstatus;
        ASSERT_EQ(DBCLOSE(&db_), 1);
        ASSERT_EQ(open(&db_, flags), 1) << db_.dbstatus;
    }
    void add(const std::string& name, const std::string& city, int32_t balance) {
        c_.set(name, city, balance);
        ASSERT_EQ(DBRECORDADD(&db_, c_.list), 1) << name << ": " << db_.dbstatus;
    }
    void expect_sound() {
        const nol::TreeReport report = nol::check_structure(&db_.dbfile);
        EXPECT_TRUE(report.sound()) << nol::describe(report);
    }

    DBCONTEXT* ctx_ = nullptr;
    DBHANDLE db_{};
    uint8_t recbuf_[1024];
    std::string file_;
    Customer c_;
};

using Database = DatabaseIn<nol::test::TempDir>;

}  // namespace database_test
