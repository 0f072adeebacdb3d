// The workload every engine runs, and the engine interface.
//
// Keys are the numbers 0..N-1 in one of several shapes (by default 16-byte
// NUL-padded decimal strings), taken in a seeded pseudo-random order; every
// key carries data of one length made from its number, so any engine's
// answer can be checked without keeping the written data around.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

constexpr uint32_t kDurableOps = 2000;
// The longest data --data-len takes (NOLDB3 stores more than one entry
// holds as pieces).
constexpr int kMaxDataLen = 1024;

// How the keys look. Every shape's keys sort in the same order under a
// byte compare (the peers' default) and under the NOLDB3 key type chosen
// for it, so every engine's scan can be checked against one list.
enum class KeyShape : uint8_t {
    decimal16,  // decimal digits, NUL-padded to 16 bytes (string key type)
    binary8,    // the number as 8 bytes, high byte first (counted key type)
    random32,   // 32 random letters and digits (string key type)
    long64,     // 64-byte paths under one long shared prefix (string key type)
};

struct Shape {
    KeyShape key = KeyShape::decimal16;
    int data_len = 32;

    int key_len() const;
    // Keys of any bytes, NUL included: NOLDB3 stores them counted.
    bool binary() const { return key == KeyShape::binary8; }
    std::string name() const;   // "decimal16"
    std::string label() const;  // "decimal16 keys, 32 bytes of data"
};

std::optional<KeyShape> parse_key_shape(const std::string& name);
const std::vector<std::string>& key_shape_names();

// A key laid out for the peers: len bytes at b. A string key whose bytes
// hold no NUL is followed by one, so engines that take NUL-terminated
// strings pass b as it is.
struct Key {
    const uint8_t* b;
    int len;
};

// The keys of numbers 0..count-1 of one shape, one after the other.
class KeySet {
public:
    KeySet() = default;
    KeySet(const Shape& shape, uint32_t count);
    Key operator[](uint32_t number) const { return {&bytes_[size_t{number} * stride_], len_}; }
    uint32_t size() const { return count_; }

private:
    int len_ = 0, stride_ = 0;
    uint32_t count_ = 0;
    std::vector<uint8_t> bytes_;
};

inline uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Seeded generator for the permutations.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() { return mix64(s_ += 0x9E3779B97F4A7C15ull); }
    // Uniform in 0..bound-1.
    uint32_t below(uint32_t bound) {
        return static_cast<uint32_t>((static_cast<unsigned __int128>(next()) * bound) >> 64);
    }

private:
    uint64_t s_;
};

// The numbers 0..n-1 in a random order.
std::vector<uint32_t> permutation(uint32_t n, Rng& rng);

// len bytes of data for the key of `number`.
void make_data(uint32_t number, int len, uint8_t* out);

inline bool data_matches(uint32_t number, int len, const uint8_t* got) {
    uint8_t want[kMaxDataLen];
    make_data(number, len, want);
    return std::memcmp(want, got, static_cast<size_t>(len)) == 0;
}

// Everything one size needs, built before any engine runs.
struct Workload {
    uint32_t n = 0;
    Shape shape;
    KeySet keys;                        // by number: 0..n-1, then the durable ones
    std::vector<uint32_t> inserts;      // numbers in insertion order (the permutation)
    std::vector<uint32_t> lookups;      // every number once, another order
    std::vector<uint32_t> deletes;      // n/2 numbers
    std::vector<uint32_t> sorted_all;   // numbers 0..n-1 in key order
    std::vector<uint32_t> sorted_kept;  // those left after the deletes, in key order
    std::vector<uint32_t> durable;      // numbers n..n+1999 in insertion order

    static Workload build(uint32_t n, uint64_t seed, const Shape& shape = {});
};

// A failure of an engine call or of a check. The run stops at once.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);

// One database, one open file (or set of files), used by one process.
class Engine {
public:
    virtual ~Engine() = default;
    // Creates a new database under dir (which exists and is empty).
    virtual void create(const std::string& dir) = 0;
    // Bracket a non-durable phase: peers run it as one transaction.
    virtual void begin_bulk(bool writes) = 0;
    virtual void end_bulk() = 0;
    // Adds a new key; a key already present is a failure.
    virtual void insert(const Key& k, const uint8_t* data) = 0;
    // Copies the key's data into out; false when the key is absent.
    virtual bool lookup(const Key& k, uint8_t* out) = 0;
    // Walks every entry in key order; visit gets the key laid out as the
    // peers store it (the shape's key length) and the data, and returns
    // false on a mismatch.
    virtual uint64_t scan(const std::function<bool(const uint8_t*, const uint8_t*)>& visit) = 0;
    virtual void erase(const Key& k) = 0;
    // Before the durable phase; each insert is then one committed operation.
    virtual void begin_durable() = 0;
    virtual void durable_insert(const Key& k, const uint8_t* data) = 0;
    virtual void close() = 0;
    // Bytes of the database's files now.
    virtual uint64_t file_bytes() const = 0;
    // For configurations whose writes sync on every call: switch to a fast
    // way of running the untimed part of a sampled phase, and back.
    // ns of a call that does nothing but its brackets (the locks and the
    // reads of the update counter a shared file adds to every call); NaN
    // where the engine has none.
    virtual double bracket_ns(uint32_t) { return std::nan(""); }
    virtual bool can_sample() const { return false; }
    // Closes the database for a rebuild by the noldb3 tool and names its
    // index file; empty where the engine has none. reopen() opens that file or another one.
    virtual std::string close_for_rebuild() { return {}; }
    virtual void reopen(const std::string& file) { (void)file; }
    virtual void fast_writes(bool) {}
};

// Engines by name, for keys and data of `shape`; null for an unknown name.
std::unique_ptr<Engine> make_engine(const std::string& name, uint32_t n, const Shape& shape);
const std::vector<std::string>& engine_names();
bool is_noldb3(const std::string& name);

// NOLDB3's cache buffers for a file of n entries of `shape`: enough for all
// of it.
int32_t noldb3_buffers_for(uint32_t n, const Shape& shape = {});

// Bytes of the regular files whose names start with prefix in dir (all
// of them for an empty prefix).
uint64_t dir_bytes(const std::string& dir, const std::string& prefix = "");

}  // namespace bench
