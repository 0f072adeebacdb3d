// NOLDB3 through the C++ interface of noldb3.hpp, set up as
// noldb3-excl-large (exclusive, a cache as large as the file, writes
// deferred), so that its lookup and scan phases show what the classes
// cost over the C calls.
#include <noldb3.hpp>

#include <cstring>
#include <string_view>

#include "bench/workload.h"

namespace bench {

namespace {

constexpr int16_t kKeyNum = 1;

// Only a view: the memory behind p must outlive its use.
std::span<const std::byte> bytes(const uint8_t* p, size_t n) {
    return {reinterpret_cast<const std::byte*>(p), n};
}

void must(int16_t rc, const char* call) {
    if (rc != 0) fail(std::string(call) + ": " + noldb3::status_code(rc).message());
}

// The phases run on one IndexFile, with C calls on its handle for the cache size and write mode.
// The key type is settled in the constructor, and create, key_of and scan must all go by it, or
// keys would be written in one form and read in another.
class Noldb3Cpp final : public Engine {
public:
    Noldb3Cpp(uint32_t n, const Shape& shape)
        : n_(n), shape_(shape), type_(shape.binary() ? KT_COUNTED : KT_STRING),
          key_len_(static_cast<size_t>(shape.key_len())), data_len_(static_cast<size_t>(shape.data_len)) {}

    void create(const std::string& dir) override {
        dir_ = dir;
        // The cache is sized before the file is created and counts the durable inserts as well, so
        // that the file still fits once they are added.
        must(KRBUFNUML(noldb3_buffers_for(n_ + kDurableOps, shape_)), "KRBUFNUML");
        const KEYDESC counted[] = {{kKeyNum, KT_COUNTED, nullptr}};
        // Counted keys need a key list; string keys are created with an empty one.
        file_ = noldb3::IndexFile::create(dir + "/bench.idx", type_ == KT_COUNTED
                                                                  ? std::span<const KEYDESC>(counted)
                                                                  : std::span<const KEYDESC>());
        must(CSETFILE(file_.handle(), 0), "CSETFILE");
    }

    // The file is exclusive, so there are no brackets to open or close around a bulk phase.
    void begin_bulk(bool) override {}
    void end_bulk() override {}

    void insert(const Key& k, const uint8_t* data) override {
        if (!file_.add_unique(kKeyNum, key_of(k), 0, bytes(data, data_len_)))
            fail("add_unique: the key is there already");
    }

    bool lookup(const Key& k, uint8_t* out) override {
        auto hit = file_.find(kKeyNum, key_of(k), 0,
                              {reinterpret_cast<std::byte*>(out), data_len_});
        // A hit may be on something other than the key asked for; only an exact match counts as
        // found.
        if (!hit || hit->match != noldb3::Match::exact) return false;
        if (hit->length != data_len_) fail("find: data length " + std::to_string(hit->length));
        return true;
    }

    uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) override {
        uint64_t count = 0;
        for (const noldb3::Entry& e : file_.entries(kKeyNum, data_len_)) {
            if (e.length != data_len_) fail("entries: data length " + std::to_string(e.length));
            const std::string_view text = e.key_text(type_);
            // A string key may be shorter than the shape's length, a counted one may not. Longer
            // keys are refused before the copy below: with a length of 16, a text of 11 bytes is
            // followed by 5 zeros.
            if (text.size() > key_len_ || (type_ == KT_COUNTED && text.size() != key_len_))
                fail("entries: key of " + std::to_string(text.size()) + " bytes");
            uint8_t key[256];  // NUL-padded, as the peers store it
            std::memset(key, 0, key_len_);
            std::memcpy(key, text.data(), text.size());
            ++count;
            // The entry at which visit stops is included in the count, as in the other engines.
            if (!visit(key, reinterpret_cast<const uint8_t*>(e.data.data()))) return count;
        }
        return count;
    }

    void erase(const Key& k) override {
        if (!file_.remove(kKeyNum, key_of(k), 0)) fail("remove: no such key");
    }

    void begin_durable() override {
        // Nodes held back during the bulk phases are written first, so their cost does not fall on
        // the first durable insert.
        file_.flush();
        must(CSETFILE(file_.handle(), 3), "CSETFILE");
    }

    void durable_insert(const Key& k, const uint8_t* data) override { insert(k, data); }

    void close() override {
        // The test lets close be called on an engine that has no file open.
        if (file_) file_.close();
    }

    uint64_t file_bytes() const override { return dir_bytes(dir_); }

private:
    // The key as it is laid out, as the C engine passes it: a string as
    // it stands (NUL-terminated), a counted key after its length byte.
    noldb3::Key key_of(const Key& k) {
        const uint8_t* p = k.b;
        size_t len = static_cast<size_t>(k.len);
        if (type_ == KT_COUNTED) {
            // A 16-byte key becomes 17 bytes, the value 16 and then the key. The length must fit
            // one byte, so 255 is the longest key, which just fills keybuf_. The buffer is shared
            // by all calls, so one key is built at a time.
            keybuf_[0] = static_cast<uint8_t>(len);
            std::memcpy(keybuf_ + 1, k.b, len);
            p = keybuf_;
            ++len;
        }
        return noldb3::Key::bytes({reinterpret_cast<const std::byte*>(p), len});
    }

    uint32_t n_;
    Shape shape_;
    uint8_t type_;
    size_t key_len_, data_len_;
    uint8_t keybuf_[256];
    std::string dir_;
    noldb3::IndexFile file_;
};

}  // namespace

std::unique_ptr<Engine> make_noldb3_cpp(uint32_t n, const Shape& shape) {
    return std::make_unique<Noldb3Cpp>(n, shape);
}

}  // namespace bench
