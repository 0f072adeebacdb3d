// NOLDB3 through the C++ interface of noldb3.hpp, set up as
// noldb3-excl-large (exclusive, a cache as large as the file, writes
// deferred), so that its lookup and scan phases show what the classes
// cost over the C calls.
#include <noldb3.hpp>

#include <cstring>
#include <string_view>

#include "bench/workload.h"

namespace bench {

int32_t noldb3_buffers_for(uint32_t n);

namespace {

constexpr int16_t kKeyNum = 1;

// The key as it is laid out: NUL-padded to 16 bytes, as the C engine
// passes it.
noldb3::Key key_of(const Key& k) {
    return noldb3::Key::bytes({reinterpret_cast<const std::byte*>(k.b), size_t{kKeyLen}});
}

std::span<const std::byte> bytes(const uint8_t* p, size_t n) {
    return {reinterpret_cast<const std::byte*>(p), n};
}

void must(int16_t rc, const char* call) {
    if (rc != 0) fail(std::string(call) + ": " + noldb3::status_code(rc).message());
}

class Noldb3Cpp final : public Engine {
public:
    explicit Noldb3Cpp(uint32_t n) : n_(n) {}

    void create(const std::string& dir) override {
        dir_ = dir;
        must(KRBUFNUML(noldb3_buffers_for(n_ + kDurableOps)), "KRBUFNUML");
        file_ = noldb3::IndexFile::create(dir + "/bench.idx");
        must(CSETFILE(file_.handle(), 0), "CSETFILE");
    }

    void begin_bulk(bool) override {}
    void end_bulk() override {}

    void insert(const Key& k, const uint8_t* data) override {
        if (!file_.add_unique(kKeyNum, key_of(k), 0, bytes(data, kDataLen)))
            fail("add_unique: the key is there already");
    }

    bool lookup(const Key& k, uint8_t* out) override {
        auto hit = file_.find(kKeyNum, key_of(k), 0,
                              {reinterpret_cast<std::byte*>(out), size_t{kDataLen}});
        if (!hit || hit->match != noldb3::Match::exact) return false;
        if (hit->length != kDataLen) fail("find: data length " + std::to_string(hit->length));
        return true;
    }

    uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) override {
        uint64_t count = 0;
        for (const noldb3::Entry& e : file_.entries(kKeyNum, kDataLen)) {
            if (e.length != kDataLen) fail("entries: data length " + std::to_string(e.length));
            const std::string_view text = e.key_text(KT_STRING);
            if (text.size() > kKeyLen) fail("entries: key longer than 16 bytes");
            Key k{};
            std::memcpy(k.b, text.data(), text.size());
            ++count;
            if (!visit(k.b, reinterpret_cast<const uint8_t*>(e.data.data()))) return count;
        }
        return count;
    }

    void erase(const Key& k) override {
        if (!file_.remove(kKeyNum, key_of(k), 0)) fail("remove: no such key");
    }

    void begin_durable() override {
        file_.flush();
        must(CSETFILE(file_.handle(), 3), "CSETFILE");
    }

    void durable_insert(const Key& k, const uint8_t* data) override { insert(k, data); }

    void close() override {
        if (file_) file_.close();
    }

    uint64_t file_bytes() const override { return dir_bytes(dir_); }

private:
    uint32_t n_;
    std::string dir_;
    noldb3::IndexFile file_;
};

}  // namespace

std::unique_ptr<Engine> make_noldb3_cpp(uint32_t n) { return std::make_unique<Noldb3Cpp>(n); }

}  // namespace bench
