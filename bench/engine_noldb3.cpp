// NOLDB3 through its exported index calls, in the ways its users run it.
#include <noldb3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "bench/workload.h"

namespace bench {
namespace {

constexpr int16_t kKeyNum = 1;
// The cache count is a 16-bit signed word.
constexpr int kMaxBuffers = 4000000;  // a cache as large as a 1e7 file
constexpr int kMaxPieceData = 244;    // key and data bytes a piece holds
constexpr int kEntryOverhead = 6;     // an entry's header

struct Config {
    char mode;          // 'E' or 'S'
    bool large_cache;   // else the library's 10 buffers
    int16_t filemode;   // -1: what open sets (3 exclusive, 1 shared)
    uint8_t keytype;    // KT_STRING (KT_COUNTED for binary keys), or KT_COUNTED with all the key's bytes
    int batch = 1;      // calls of a bulk phase per read or write bracket
    bool journal = true;  // off: the write-back modes' own I/O (CSETJRNL 0)
};

std::string status_text(const char* call, int16_t rc) {
    return std::string(call) + " returned " + std::to_string(rc) + " (" + KRSTATUSTEXT(rc) + ")";
}

void must(int16_t rc, const char* call) {
    if (rc != 0) fail(status_text(call, rc));
}

class Noldb3 final : public Engine {
public:
    Noldb3(Config c, uint32_t n, const Shape& shape)
        : c_(c), n_(n), shape_(shape), key_len_(shape.key_len()), data_len_(shape.data_len) {
        if (shape.binary()) c_.keytype = KT_COUNTED;
    }

    ~Noldb3() override {
        if (open_) MCLOSE(&h_);
    }

    // Buffers for a file of n entries: about 13 entries of the default
    // shape a node once random inserts have left the nodes two thirds full,
    // plus the interior; for larger entries (each piece an entry of its
    // own) a buffer per 448 bytes of entries. Random inserts leave about
    // 590 bytes in a leaf of 64-byte keys with 100 bytes of data, and the
    // long keys' interior adds an eighth: with fewer buffers than nodes
    // every eviction writes back and rereads, and the cache no longer
    // holds the file.
    static int32_t buffers_for(uint32_t n, const Shape& shape) {
        const int key = shape.key_len() + 1, piece = kMaxPieceData - key;
        const int pieces = std::max(1, (shape.data_len + piece - 1) / piece);
        const uint64_t entry_bytes = uint64_t(pieces) * (key + kEntryOverhead) + uint64_t(shape.data_len);
        const uint64_t nodes = std::max<uint64_t>(n / 8, n * entry_bytes / 448);
        return static_cast<int32_t>(std::min<uint64_t>(kMaxBuffers, nodes + 64));
    }

    void create(const std::string& dir) override {
        dir_ = dir;
        path_ = dir + "/bench.idx";
        if (c_.large_cache) {
            buffers_ = buffers_for(n_ + kDurableOps, shape_);
            must(KRBUFNUML(buffers_), "KRBUFNUML");
        }
        if (c_.keytype == KT_STRING && c_.mode == 'E') {
            must(CCREATE(&h_, path_.c_str()), "CCREATE");
        } else {
            must(BCREATE(&h_, path_.c_str(), c_.mode, 1, keylist()), "BCREATE");
        }
        open_ = true;
        opened();
    }

    // A shared file's bulk work in brackets of `batch` calls: the update
    // lock, the counter check and (writing) the flush and sync are paid
    // once a bracket.
    void begin_bulk(bool writes) override {
        bulk_ = c_.batch > 1;
        bulk_writes_ = writes;
    }
    void end_bulk() override {
        end_batch();
        bulk_ = false;
    }

    void insert(const Key& k, const uint8_t* data) override {
        before_call();
        must(CUNQADD(&h_, kKeyNum, key_of(k), 0, data, static_cast<int16_t>(data_len_)), "CUNQADD");
        after_call();
    }

    bool lookup(const Key& k, uint8_t* out) override {
        before_call();
        int16_t rc = CFIND(&h_, kKeyNum, key_of(k), 0, out, static_cast<int16_t>(data_len_));
        after_call();
        if (rc == KR_NOTFOUND || rc == 2) return false;
        if (rc != 0) fail(status_text("CFIND", rc));
        if (h_.retdatalen != data_len_) fail("CFIND: data length " + std::to_string(h_.retdatalen));
        return true;
    }

    uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) override {
        uint8_t data[kMaxDataLen];
        const auto size = static_cast<int16_t>(data_len_);
        const auto key_len = static_cast<size_t>(key_len_);
        uint64_t count = 0;
        before_call();
        int16_t rc = CFIRST(&h_, kKeyNum, data, size);
        after_call();
        while (rc == 0) {
            if (h_.retdatalen != data_len_) fail("CNEXT: data length " + std::to_string(h_.retdatalen));
            // The key as the peers store it: a string NUL-padded to the
            // shape's length.
            uint8_t key[kKeyBufLen];
            const uint8_t* stored = h_.curkeybuf;
            if (c_.keytype == KT_STRING) {
                size_t len = strnlen(reinterpret_cast<const char*>(stored), key_len + 1);
                if (len > key_len) fail("CNEXT: key longer than " + std::to_string(key_len) + " bytes");
                std::memset(key, 0, key_len);
                std::memcpy(key, stored, len);
            } else {
                if (stored[0] != key_len) fail("CNEXT: key length byte " + std::to_string(stored[0]));
                std::memcpy(key, stored + 1, key_len);
            }
            ++count;
            if (!visit(key, data)) return count;
            before_call();
            rc = CNEXT(&h_, kKeyNum, data, size);
            after_call();
        }
        if (rc != KR_NOTFOUND) fail(status_text(count == 0 ? "CFIRST" : "CNEXT", rc));
        return count;
    }

    void erase(const Key& k) override {
        before_call();
        must(CDELETE(&h_, kKeyNum, key_of(k), 0), "CDELETE");
        after_call();
    }

    void begin_durable() override {
        // The timed phases are meant to run with the whole file cached.
        if (buffers_ > 0 && h_.nextnde > buffers_)
            std::fprintf(stderr,
                         "  warning: %d cache buffers for a file of %d nodes: the timings "
                         "include write-backs and rereads\n",
                         buffers_, h_.nextnde);
        // The default exclusive mode: every node written at once and the
        // file synced at the end of each call. A shared file already syncs
        // at the end of every write bracket.
        if (c_.mode == 'E') {
            must(CFLUSH(&h_), "CFLUSH");
            must(CSETFILE(&h_, 3), "CSETFILE");
        }
    }

    void durable_insert(const Key& k, const uint8_t* data) override { insert(k, data); }

    void close() override {
        if (!open_) return;
        open_ = false;
        must(MCLOSE(&h_), "MCLOSE");
    }

    uint64_t file_bytes() const override { return dir_bytes(dir_); }

    // The write calls of these two sync the file every time.
    // CGETCNT is a read bracket around a copy of one header value.
    double bracket_ns(uint32_t calls) override {
        if (c_.mode != 'S') return std::nan("");
        auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < calls; ++i) must(CGETCNT(&h_), "CGETCNT");
        auto t = std::chrono::steady_clock::now() - t0;
        return std::chrono::duration<double, std::nano>(t).count() / calls;
    }

    // Batches of 10 and more sync seldom enough to run every operation.
    bool can_sample() const override {
        return c_.batch < 10 && (c_.mode == 'S' || c_.filemode < 0);
    }

    std::string close_for_rebuild() override {
        close();
        return path_;
    }

    void reopen(const std::string& file) override {
        path_ = file;
        must(BOPEN(&h_, path_.c_str(), c_.mode, 2, keylist()), "BOPEN");
        open_ = true;
        opened();
    }

    void fast_writes(bool on) override {
        if (c_.mode == 'E') {
            if (!on) must(CFLUSH(&h_), "CFLUSH");
            must(CSETFILE(&h_, on ? 0 : 3), "CSETFILE");
            return;
        }
        // A shared file syncs at the end of every write whatever its mode:
        // the untimed part runs on an exclusive open with deferred writes.
        must(MCLOSE(&h_), "MCLOSE");
        open_ = false;
        must(BOPEN(&h_, path_.c_str(), on ? 'E' : 'S', 2, keylist()), "BOPEN");
        open_ = true;
        if (!c_.journal) must(CSETJRNL(&h_, 0), "CSETJRNL");
        if (on) must(CSETFILE(&h_, 0), "CSETFILE");
    }

private:
    void opened() {
        if (!c_.journal) must(CSETJRNL(&h_, 0), "CSETJRNL");
        if (c_.filemode >= 0) must(CSETFILE(&h_, c_.filemode), "CSETFILE");
    }

    void before_call() {
        if (!bulk_ || in_batch_ > 0) return;
        must(bulk_writes_ ? STRTWRIT(&h_) : STRTREAD(&h_), bulk_writes_ ? "STRTWRIT" : "STRTREAD");
        in_batch_ = 1;
    }
    void after_call() {
        if (bulk_ && in_batch_ > 0 && in_batch_++ == c_.batch) end_batch();
    }
    void end_batch() {
        if (in_batch_ == 0) return;
        in_batch_ = 0;
        must(bulk_writes_ ? ENDWRIT(&h_) : ENDREAD(&h_), bulk_writes_ ? "ENDWRIT" : "ENDREAD");
    }

    const KEYDESC* keylist() const {
        static const KEYDESC counted[] = {{kKeyNum, KT_COUNTED, nullptr}, {0, 0, nullptr}};
        return c_.keytype == KT_STRING ? nullptr : counted;
    }

    // A string key goes as it is laid out (NUL-terminated); a counted one
    // gets its length byte.
    const void* key_of(const Key& k) {
        if (c_.keytype == KT_STRING) return k.b;
        keybuf_[0] = static_cast<uint8_t>(k.len);
        std::memcpy(keybuf_ + 1, k.b, static_cast<size_t>(k.len));
        return keybuf_;
    }

    static constexpr int kKeyBufLen = 256;

    Config c_;
    uint32_t n_;
    Shape shape_;
    int key_len_, data_len_;
    IDXFILE h_{};
    bool open_ = false;
    int32_t buffers_ = 0;  // of the large cache
    std::string dir_, path_;
    uint8_t keybuf_[kKeyBufLen];
    bool bulk_ = false, bulk_writes_ = false;
    int in_batch_ = 0;  // 1 + calls made in the open bracket; 0: none open
};

}  // namespace

std::unique_ptr<Engine> make_noldb3_cpp(uint32_t n, const Shape& shape);

std::unique_ptr<Engine> make_noldb3(const std::string& name, uint32_t n, const Shape& shape) {
    if (name == "noldb3-cpp") return make_noldb3_cpp(n, shape);
    if (name == "noldb3-excl-large") return std::make_unique<Noldb3>(Config{'E', true, 0, KT_STRING}, n, shape);
    if (name == "noldb3-excl-default")
        return std::make_unique<Noldb3>(Config{'E', false, -1, KT_STRING}, n, shape);
    if (name == "noldb3-shared") return std::make_unique<Noldb3>(Config{'S', true, -1, KT_STRING}, n, shape);
    if (name == "noldb3-excl-large-nojournal")
        return std::make_unique<Noldb3>(Config{'E', true, 0, KT_STRING, 1, false}, n, shape);
    if (name == "noldb3-shared-nojournal")
        return std::make_unique<Noldb3>(Config{'S', true, -1, KT_STRING, 1, false}, n, shape);
    for (int batch : {10, 100, 1000})
        if (name == "noldb3-shared-b" + std::to_string(batch))
            return std::make_unique<Noldb3>(Config{'S', true, -1, KT_STRING, batch}, n, shape);
    if (name == "noldb3-excl-large-k16")
        return std::make_unique<Noldb3>(Config{'E', true, 0, KT_COUNTED}, n, shape);
    return nullptr;
}

int32_t noldb3_buffers_for(uint32_t n, const Shape& shape) { return Noldb3::buffers_for(n, shape); }

}  // namespace bench
