// Berkeley DB: a transactional B-tree database in a private environment.
#include <db.h>

#include <string>

#include "bench/workload.h"

namespace bench {
namespace {

// Between begin_bulk and end_bulk all calls share the transaction in txn_, while durable_insert
// opens and commits one of its own. The handles depend on each other: the transaction and the
// database must be finished before the environment is closed.
class Bdb final : public Engine {
public:
    Bdb(uint32_t n, const Shape& shape)
        : n_(n), key_len_(static_cast<uint32_t>(shape.key_len())), data_len_(static_cast<uint32_t>(shape.data_len)) {}

    ~Bdb() override {
        if (txn_) txn_->abort(txn_);
        if (db_) db_->close(db_, 0);
        if (env_) env_->close(env_, 0);
    }

    void create(const std::string& dir) override {
        dir_ = dir;
        check(db_env_create(&env_, 0), "env_create");
        const uint64_t cache = cache_bytes(n_, key_len_ + data_len_);
        // The size goes in as whole gigabytes plus the remaining bytes, in one region. Ten million
        // default entries need 1,616,777,216 bytes, passed as 1 and 543,035,392.
        check(env_->set_cachesize(env_, static_cast<uint32_t>(cache >> 30),
                                  static_cast<uint32_t>(cache & ((1u << 30) - 1)), 1),
              "set_cachesize");
        // One transaction holds a lock on every page it touched.
        const uint32_t locks = 20000 + n_ / 4;
        // A bulk load of a million keys gets 270,000 locks. Both limits have to be set before the
        // environment is opened, and as each page is a lock object of its own, objects get the
        // same figure.
        check(env_->set_lk_max_locks(env_, locks), "set_lk_max_locks");
        check(env_->set_lk_max_objects(env_, locks), "set_lk_max_objects");
        check(env_->open(env_, dir.c_str(),
                         DB_CREATE | DB_PRIVATE | DB_INIT_MPOOL | DB_INIT_LOCK | DB_INIT_LOG |
                             DB_INIT_TXN,
                         0),
              "env_open");
        check(db_create(&db_, env_, 0), "db_create");
        // DB_AUTO_COMMIT wraps the open in a transaction, without which the handle could not be
        // used in later ones. The name is relative to the environment's directory and must match
        // the one in file_bytes.
        check(db_->open(db_, nullptr, "bench.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0644),
              "db_open");
    }

    void begin_bulk(bool) override { check(env_->txn_begin(env_, nullptr, &txn_, 0), "txn_begin"); }

    void end_bulk() override {
        DB_TXN* t = txn_;
        // Commit frees the handle even when it fails, so the member is cleared first; otherwise
        // the destructor would abort a freed transaction.
        txn_ = nullptr;
        check(t->commit(t, DB_TXN_NOSYNC), "commit");
    }

    void insert(const Key& k, const uint8_t* data) override { put(txn_, k, data); }

    bool lookup(const Key& k, uint8_t* out) override {
        DBT key = dbt(k.b, key_len_), val{};
        val.data = out;
        val.ulen = data_len_;
        // The record is copied straight into the caller's buffer. One longer than ulen makes get
        // fail, and a shorter one is caught by the size check below.
        val.flags = DB_DBT_USERMEM;
        int rc = db_->get(db_, txn_, &key, &val, 0);
        if (rc == DB_NOTFOUND) return false;
        check(rc, "get");
        if (val.size != data_len_) fail("bdb: data length");
        return true;
    }

    uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) override {
        DBC* c;
        check(db_->cursor(db_, txn_, &c, 0), "cursor");
        DBT key{}, val{};
        uint64_t count = 0;
        int rc;
        // A new cursor starts at the first key on DB_NEXT. Key and data stay in the library's
        // memory and hold only until the next cursor call, so visit must copy what it wants to
        // keep.
        while ((rc = c->get(c, &key, &val, DB_NEXT)) == 0) {
            if (key.size != key_len_ || val.size != data_len_) fail("bdb: scan lengths");
            ++count;
            if (!visit(static_cast<const uint8_t*>(key.data), static_cast<const uint8_t*>(val.data))) break;
        }
        c->close(c);
        // When visit stops the scan rc is still 0, which is no error. The entry it stopped at is
        // counted.
        if (rc != 0 && rc != DB_NOTFOUND) check(rc, "cursor get");
        return count;
    }

    void erase(const Key& k) override {
        DBT key = dbt(k.b, key_len_);
        check(db_->del(db_, txn_, &key, 0), "del");
    }

    // Nothing to switch, since durable_insert asks for the sync in its own commit.
    void begin_durable() override {}

    // A transaction per insert, committed with a synced log.
    void durable_insert(const Key& k, const uint8_t* data) override {
        DB_TXN* t;
        check(env_->txn_begin(env_, nullptr, &t, 0), "txn_begin");
        put(t, k, data);
        check(t->commit(t, DB_TXN_SYNC), "commit");
    }

    void close() override {
        if (db_) check(db_->close(db_, 0), "db close");
        db_ = nullptr;
        if (env_) check(env_->close(env_, 0), "env close");
        env_ = nullptr;
    }

    // The database file; the transaction logs (log.*) are not counted.
    uint64_t file_bytes() const override { return dir_bytes(dir_, "bench.db"); }

    // 160 bytes a key of the default shape (16 + 32 bytes), 3 more a byte
    // beyond.
    static uint64_t cache_bytes(uint32_t n, uint32_t entry) {
        // With 16-byte keys and 100 bytes of data the entry is 116 bytes: 160 + 3 * 68 = 364 bytes
        // a key on top of the fixed 16 MiB.
        return (uint64_t{16} << 20) + uint64_t{n} * (160 + 3 * uint64_t{entry > 48 ? entry - 48 : 0});
    }

private:
    static DBT dbt(const void* p, uint32_t len) {
        // The structure must start zeroed, as the library reads its flags and other fields too.
        DBT d{};
        d.data = const_cast<void*>(p);
        d.size = len;
        return d;
    }
    void check(int rc, const char* what) {
        if (rc != 0) fail(std::string("bdb: ") + what + ": " + db_strerror(rc));
    }
    void put(DB_TXN* t, const Key& k, const uint8_t* data) {
        DBT key = dbt(k.b, key_len_), val = dbt(data, data_len_);
        // A key that is there already is an error, not a replacement.
        check(db_->put(db_, t, &key, &val, DB_NOOVERWRITE), "put");
    }

    uint32_t n_;
    uint32_t key_len_, data_len_;
    std::string dir_;
    DB_ENV* env_ = nullptr;
    DB* db_ = nullptr;
    DB_TXN* txn_ = nullptr;
};

}  // namespace

std::unique_ptr<Engine> make_bdb(uint32_t n, const Shape& shape) { return std::make_unique<Bdb>(n, shape); }

}  // namespace bench
