#include "bench/workload.h"

#include <algorithm>
#include <filesystem>
#include <numeric>

namespace bench {

std::unique_ptr<Engine> make_noldb3(const std::string& name, uint32_t n);
std::unique_ptr<Engine> make_sqlite(uint32_t n);
std::unique_ptr<Engine> make_lmdb(uint32_t n);
std::unique_ptr<Engine> make_bdb(uint32_t n);

void fail(const std::string& what) { throw Failure(what); }

std::vector<uint32_t> permutation(uint32_t n, Rng& rng) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    for (uint32_t i = n; i > 1; --i) std::swap(v[i - 1], v[rng.below(i)]);
    return v;
}

Workload Workload::build(uint32_t n, uint64_t seed) {
    Workload w;
    w.n = n;
    w.keys.reserve(size_t{n} + kDurableOps);
    for (uint32_t x = 0; x < n + kDurableOps; ++x) w.keys.push_back(make_key(x));

    Rng rng(seed);
    w.inserts = permutation(n, rng);
    w.lookups = permutation(n, rng);
    std::vector<uint32_t> order = permutation(n, rng);
    w.deletes.assign(order.begin(), order.begin() + n / 2);
    for (uint32_t x : permutation(kDurableOps, rng)) w.durable.push_back(n + x);

    auto by_key = [&w](uint32_t a, uint32_t b) {
        return std::memcmp(w.keys[a].b, w.keys[b].b, kKeyLen) < 0;
    };
    w.sorted_all.resize(n);
    std::iota(w.sorted_all.begin(), w.sorted_all.end(), 0u);
    std::sort(w.sorted_all.begin(), w.sorted_all.end(), by_key);
    std::vector<uint8_t> gone(n, 0);
    for (uint32_t x : w.deletes) gone[x] = 1;
    for (uint32_t x : w.sorted_all)
        if (!gone[x]) w.sorted_kept.push_back(x);
    return w;
}

const std::vector<std::string>& engine_names() {
    static const std::vector<std::string> names = {
        "noldb3-excl-large",  "noldb3-excl-default", "noldb3-shared", "noldb3-shared-b10",
        "noldb3-shared-b100", "noldb3-shared-b1000", "noldb3-excl-large-k16", "noldb3-cpp",
        "noldb3-excl-large-nojournal", "noldb3-shared-nojournal",
        "sqlite",             "lmdb",                "bdb"};
    return names;
}

bool is_noldb3(const std::string& name) { return name.rfind("noldb3", 0) == 0; }

std::unique_ptr<Engine> make_engine(const std::string& name, uint32_t n) {
    if (is_noldb3(name)) return make_noldb3(name, n);
    if (name == "sqlite") return make_sqlite(n);
    if (name == "lmdb") return make_lmdb(n);
    if (name == "bdb") return make_bdb(n);
    return nullptr;
}

uint64_t dir_bytes(const std::string& dir, const std::string& prefix) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec)) continue;
        if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
        total += e.file_size(ec);
    }
    return total;
}

}  // namespace bench
