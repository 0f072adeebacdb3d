// LMDB: one B-tree database in one environment, default flags.
#include <lmdb.h>

#include <string>

#include "bench/workload.h"

namespace bench {
namespace {

// Bulk calls work in the transaction held in txn_, and durable_insert in one of its own. LMDB
// allows a single writer at a time, so end_bulk must come before the first durable_insert.
class Lmdb final : public Engine {
public:
    Lmdb(uint32_t n, const Shape& shape) : n_(n), key_len_(shape.key_len()), data_len_(shape.data_len) {}

    ~Lmdb() override {
        if (txn_) mdb_txn_abort(txn_);
        if (env_) mdb_env_close(env_);
    }

    void create(const std::string& dir) override {
        dir_ = dir;
        check(mdb_env_create(&env_), "env_create");
        // Room for the file; the map is only address space.
        // 512 bytes a key of the default shape (16 + 32 bytes), 4 more a byte beyond.
        const size_t entry = key_len_ + data_len_;
        // Keys of 64 bytes with 100 of data make 164 bytes, so 512 + 4 * 116 = 976 bytes a key.
        const size_t per_key = 512 + (entry > 48 ? 4 * (entry - 48) : 0);
        // The map size caps the file: once it is full, puts fail. It is set before the open so
        // that the environment starts with it.
        check(mdb_env_set_mapsize(env_, (size_t{1} << 30) + size_t{n_} * per_key), "set_mapsize");
        check(mdb_env_open(env_, dir.c_str(), MDB_NOSYNC, 0644), "env_open");
        MDB_txn* t;
        check(mdb_txn_begin(env_, nullptr, 0, &t), "txn_begin");
        // The handle is opened in a transaction of its own, and the commit makes it valid for all
        // later ones.
        check(mdb_dbi_open(t, nullptr, 0, &dbi_), "dbi_open");
        check(mdb_txn_commit(t), "commit");
    }

    void begin_bulk(bool writes) override {
        check(mdb_txn_begin(env_, nullptr, writes ? 0 : MDB_RDONLY, &txn_), "txn_begin");
    }

    void end_bulk() override {
        MDB_txn* t = txn_;
        // Commit frees the transaction even on failure, so the destructor must no longer see it.
        txn_ = nullptr;
        check(mdb_txn_commit(t), "commit");
    }

    void insert(const Key& k, const uint8_t* data) override { put(txn_, k, data); }

    bool lookup(const Key& k, uint8_t* out) override {
        MDB_val key = val_of(k), val;
        int rc = mdb_get(txn_, dbi_, &key, &val);
        if (rc == MDB_NOTFOUND) return false;
        check(rc, "get");
        if (val.mv_size != data_len_) fail("lmdb: data length");
        // The value found points into the map and is good only while the transaction lasts, hence
        // the copy.
        std::memcpy(out, val.mv_data, data_len_);
        return true;
    }

    uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) override {
        MDB_cursor* c;
        check(mdb_cursor_open(txn_, dbi_, &c), "cursor_open");
        MDB_val key, val;
        uint64_t count = 0;
        int rc;
        // MDB_NEXT on a fresh cursor gives the first key. The pointers handed to visit lead into
        // the map, not to copies.
        while ((rc = mdb_cursor_get(c, &key, &val, MDB_NEXT)) == 0) {
            if (key.mv_size != key_len_ || val.mv_size != data_len_) fail("lmdb: scan lengths");
            ++count;
            if (!visit(static_cast<const uint8_t*>(key.mv_data), static_cast<const uint8_t*>(val.mv_data)))
                break;
        }
        // The cursor is closed before rc is checked, so a read error does not leave it open. A
        // stop by visit leaves rc at 0 and passes the check.
        mdb_cursor_close(c);
        if (rc != 0 && rc != MDB_NOTFOUND) check(rc, "cursor_get");
        return count;
    }

    void erase(const Key& k) override {
        MDB_val key = val_of(k);
        // No data is given because a key has one value here. A missing key counts as a failure.
        check(mdb_del(txn_, dbi_, &key, nullptr), "del");
    }

    // Clears the flag set at open, so from here on each commit syncs the file.
    void begin_durable() override { check(mdb_env_set_flags(env_, MDB_NOSYNC, 0), "set_flags"); }

    void durable_insert(const Key& k, const uint8_t* data) override {
        MDB_txn* t;
        check(mdb_txn_begin(env_, nullptr, 0, &t), "txn_begin");
        put(t, k, data);
        check(mdb_txn_commit(t), "commit");
    }

    void close() override {
        if (env_) mdb_env_close(env_);
        env_ = nullptr;
    }

    uint64_t file_bytes() const override { return dir_bytes(dir_, "data.mdb"); }

private:
    void check(int rc, const char* what) {
        if (rc != 0) fail(std::string("lmdb: ") + what + ": " + mdb_strerror(rc));
    }
    static MDB_val val_of(const Key& k) { return {static_cast<size_t>(k.len), const_cast<uint8_t*>(k.b)}; }
    void put(MDB_txn* t, const Key& k, const uint8_t* data) {
        MDB_val key = val_of(k);
        MDB_val val{data_len_, const_cast<uint8_t*>(data)};
        // MDB_NOOVERWRITE turns a duplicate key into an error instead of replacing its data.
        check(mdb_put(t, dbi_, &key, &val, MDB_NOOVERWRITE), "put");
    }

    uint32_t n_;
    size_t key_len_, data_len_;
    std::string dir_;
    MDB_env* env_ = nullptr;
    MDB_txn* txn_ = nullptr;
    MDB_dbi dbi_ = 0;
};

}  // namespace

std::unique_ptr<Engine> make_lmdb(uint32_t n, const Shape& shape) { return std::make_unique<Lmdb>(n, shape); }

}  // namespace bench
