/*
 * Turns plain numbers into the keys, data and operation orders of a benchmark run, and turns an
 * engine's name into an engine. Keys and data come from the number alone, and the orders come from
 * one seeded generator, so the same size, seed and shape give the same workload again.
 * Workload::build lays out the keys first, then draws the permutations, then sorts the numbers by
 * those keys to get the lists a scan is checked against.
 */
#include "bench/workload.h"

#include <algorithm>
#include <filesystem>
#include <numeric>

namespace bench {

std::unique_ptr<Engine> make_noldb3(const std::string& name, uint32_t n, const Shape& shape);
std::unique_ptr<Engine> make_sqlite(uint32_t n, const Shape& shape);
std::unique_ptr<Engine> make_lmdb(uint32_t n, const Shape& shape);
std::unique_ptr<Engine> make_bdb(uint32_t n, const Shape& shape);

void fail(const std::string& what) { throw Failure(what); }

const std::vector<std::string>& key_shape_names() {
    // The order must match KeyShape: parse_key_shape casts an index in this list to the enum, and
    // Shape::name uses the enum as an index.
    static const std::vector<std::string> names = {"decimal16", "binary8", "random32", "long64"};
    return names;
}

std::optional<KeyShape> parse_key_shape(const std::string& name) {
    const auto& names = key_shape_names();
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<KeyShape>(i);
    return std::nullopt;
}

int Shape::key_len() const {
    switch (key) {
    case KeyShape::decimal16: return 16;
    case KeyShape::binary8: return 8;
    case KeyShape::random32: return 32;
    case KeyShape::long64: return 64;
    }
    return 0;
}

std::string Shape::name() const { return key_shape_names()[static_cast<size_t>(key)]; }

std::string Shape::label() const {
    return name() + " keys, " + std::to_string(data_len) + " bytes of data";
}

namespace {

constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kHex[] = "0123456789abcdef";
// The shared start of every long64 key, as of paths in one tree.
constexpr char kPathPrefix[] = "/srv/shared/projects/archive/";
constexpr char kPathSuffix[] = "/content.json";

// Writes the key of `number` (len bytes) at out.
void make_key(KeyShape shape, uint32_t number, uint8_t* out) {
    // mix64 is a bijection: distinct numbers give distinct hashes, so keys
    // built from all 64 bits of one are unique.
    const uint64_t h = mix64(number ^ 0x4B455953ull);
    switch (shape) {
    case KeyShape::decimal16: {
        // A uint32_t has at most 10 digits. The other bytes are not written here: they are the
        // zeros KeySet filled in beforehand.
        const std::string s = std::to_string(number);
        std::memcpy(out, s.data(), s.size());
        return;
    }
    case KeyShape::binary8:
        // The first byte takes shift 56 and the last shift 0, so 258 ends in bytes 1, 2 and a byte
        // compare follows numeric order.
        for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(uint64_t{number} >> (56 - 8 * i));
        return;
    case KeyShape::random32: {
        uint64_t v = h;  // 11 base-62 digits hold all 64 bits
        for (int i = 0; i < 11; ++i, v /= 62) out[i] = static_cast<uint8_t>(kAlnum[v % 62]);
        uint64_t r = mix64(h + 1);
        for (int i = 11; i < 32; ++i) {
            // A fresh hash at 20 and 30 means no value of r supplies more than 10 digits; 62^10 is
            // below 2^64, so the digits do not run out into constant zeros.
            if (i % 10 == 0) r = mix64(r + static_cast<uint64_t>(i));
            out[i] = static_cast<uint8_t>(kAlnum[r % 62]);
            r /= 62;
        }
        return;
    }
    case KeyShape::long64: {
        // prefix (29), a two-digit fan-out directory (3), the hash (16),
        // a version directory (3), the file name (13).
        std::string s = kPathPrefix;
        // The directory repeats the hash's top byte: a hash starting with a7 gives "a7/a7...".
        // Uniqueness rests on the 16 digits that follow.
        s += kHex[h >> 60];
        s += kHex[(h >> 56) & 15];
        s += '/';
        for (int i = 15; i >= 0; --i) s += kHex[(h >> (4 * i)) & 15];
        s += "/v";
        s += static_cast<char>('0' + number % 10);
        s += kPathSuffix;
        // KeySet reserves 65 bytes for each of these keys, so an edit to the prefix or suffix must
        // keep the sum at 64.
        if (s.size() != 64) fail("long64 key of " + std::to_string(s.size()) + " bytes");
        std::memcpy(out, s.data(), s.size());
        return;
    }
    }
}

}  // namespace

// The initializers build on each other, so the members must stay declared in this order: len_,
// stride_, count_, bytes_.
KeySet::KeySet(const Shape& shape, uint32_t count)
    : len_(shape.key_len()),
      // Decimal keys always end in NUL padding; the other string shapes
      // get a NUL after their bytes.
      stride_(shape.key == KeyShape::random32 || shape.key == KeyShape::long64 ? len_ + 1 : len_),
      count_(count),
      bytes_(size_t{count} * static_cast<size_t>(stride_), 0) {
    for (uint32_t x = 0; x < count; ++x) make_key(shape.key, x, &bytes_[size_t{x} * stride_]);
}

void make_data(uint32_t number, int len, uint8_t* out) {
    const uint64_t s = mix64(number + 0x4E4F4C4442ull);
    // Works in 8-byte words and cuts the last: a len of 20 copies 8, 8 and 4 bytes. Shorter data
    // is a prefix of longer data for the same number.
    for (int j = 0; j * 8 < len; ++j) {
        const uint64_t v = mix64(s + static_cast<uint64_t>(j) * 0x9E3779B97F4A7C15ull);
        std::memcpy(out + j * 8, &v, static_cast<size_t>(std::min(8, len - j * 8)));
    }
}

std::vector<uint32_t> permutation(uint32_t n, Rng& rng) {
    std::vector<uint32_t> v(n);
    std::iota(v.begin(), v.end(), 0u);
    // A Fisher-Yates shuffle: each step settles slot i - 1 with a pick from slots 0..i-1, itself
    // included. It takes n - 1 draws, and none for n of 0 or 1.
    for (uint32_t i = n; i > 1; --i) std::swap(v[i - 1], v[rng.below(i)]);
    return v;
}

Workload Workload::build(uint32_t n, uint64_t seed, const Shape& shape) {
    Workload w;
    w.n = n;
    w.shape = shape;
    w.keys = KeySet(shape, n + kDurableOps);

    // The permutations share this generator, so moving or adding a draw changes every later list
    // for the same seed.
    Rng rng(seed);
    w.inserts = permutation(n, rng);
    w.lookups = permutation(n, rng);
    std::vector<uint32_t> order = permutation(n, rng);
    // The front half of a permutation holds no number twice. With n = 5, two are deleted and three
    // kept.
    w.deletes.assign(order.begin(), order.begin() + n / 2);
    for (uint32_t x : permutation(kDurableOps, rng)) w.durable.push_back(n + x);

    const size_t len = static_cast<size_t>(shape.key_len());
    // Key order is not always numeric order: as decimal16, 10 sorts before 2, and 1 before 10
    // because of its NUL padding.
    auto by_key = [&w, len](uint32_t a, uint32_t b) {
        return std::memcmp(w.keys[a].b, w.keys[b].b, len) < 0;
    };
    w.sorted_all.resize(n);
    std::iota(w.sorted_all.begin(), w.sorted_all.end(), 0u);
    std::sort(w.sorted_all.begin(), w.sorted_all.end(), by_key);
    std::vector<uint8_t> gone(n, 0);
    for (uint32_t x : w.deletes) gone[x] = 1;
    // Filtering the sorted list keeps its order, so no second sort is needed.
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

// Searching backwards from position 0 can match only at the start, which makes this a prefix test.
bool is_noldb3(const std::string& name) { return name.rfind("noldb3", 0) == 0; }

std::unique_ptr<Engine> make_engine(const std::string& name, uint32_t n, const Shape& shape) {
    if (is_noldb3(name)) return make_noldb3(name, n, shape);
    if (name == "sqlite") return make_sqlite(n, shape);
    if (name == "lmdb") return make_lmdb(n, shape);
    if (name == "bdb") return make_bdb(n, shape);
    return nullptr;
}

uint64_t dir_bytes(const std::string& dir, const std::string& prefix) {
    uint64_t total = 0;
    std::error_code ec;
    // Subdirectories are not entered. A directory that cannot be opened gives an empty walk and a
    // total of 0.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec)) continue;
        if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
        total += e.file_size(ec);
    }
    return total;
}

}  // namespace bench
