// noldb3.hpp - a thin C++20 interface over the calls of noldb3.h.
//
//   noldb3::IndexFile f = noldb3::IndexFile::open("people.idx");
//   if (auto hit = f.find(1, "Berg, Anna", 0, buffer)) ...
//   for (const noldb3::Entry& e : f.entries(1)) ...
//
// Handles close themselves when they go out of scope. Every call comes in
// two forms: one that reports a failure in a std::error_code of the
// noldb3_category() (its messages are the status texts of KRSTATUSTEXT),
// and one that throws noldb3::Error instead. Answers that are not failures
// (no such key, a key that exists already) are results, not errors.
//
// Nothing here is compiled into the library: the header calls the C
// interface only, and the handle stays reachable for every C call that
// has no wrapper here (handle()).
#ifndef NOLDB3_HPP
#define NOLDB3_HPP

#include <noldb3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace noldb3 {

// ---- status codes as std::error_code --------------------------------------

// The status codes of noldb3.h by name, for comparing: ec == errc::exists.
enum class errc : int16_t {
    not_found = KR_NOTFOUND,
    bad_argument = KR_BADARG,
    not_open = KR_NOTOPEN,
    write_failed = KR_WRITEFAIL,
    bad_header = KR_BADHEADER,
    seek_failed = KR_SEEKFAIL,
    disk_full = KR_DISKFULL,
    short_read = KR_SHORTREAD,
    piece_order = KR_PIECEORDER,
    no_current = KR_NOCURRENT,
    key_too_long = KR_KEYTOOLONG,
    key_number_range = KR_KEYNUMRANGE,
    truncated = KR_TRUNCATED,
    exists = KR_EXISTS,
    damaged = KR_DAMAGED,
    free_list = KR_FREELIST,
    read_only = KR_READONLY,
    no_memory = KR_NOMEMORY,
    key_type = KR_KEYTYPE,
    segment_list = KR_SEGLIST,
    interrupted = KR_INTERRUPTED,
    shared_open = KR_SHAREDOPEN,
    busy = KR_BUSY,
    locked = KR_LOCKED,
    no_record_lock = KR_NORECLOCK,
};

class ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "noldb3"; }
    std::string message(int status) const override {
        // A value outside the 16-bit codes must not alias one of them.
        if (status < INT16_MIN || status > INT16_MAX) return KRSTATUSTEXT(1);
        return KRSTATUSTEXT(static_cast<int16_t>(status));
    }
};

inline const std::error_category& noldb3_category() noexcept {
    static const ErrorCategory category;
    return category;
}

inline std::error_code make_error_code(errc e) noexcept {
    return {static_cast<int>(e), noldb3_category()};
}

// A status as an error code: empty for 0 and the positive search results.
inline std::error_code status_code(int16_t status) noexcept {
    if (status >= 0) return {};
    return {status, noldb3_category()};
}

// What the throwing forms throw: the status in code(), and in what() the
// call that failed with the status text.
class Error : public std::system_error {
public:
    Error(std::error_code ec, const char* call) : std::system_error(ec, call) {}
    int16_t status() const noexcept { return static_cast<int16_t>(code().value()); }
};

}  // namespace noldb3

template <>
struct std::is_error_code_enum<noldb3::errc> : std::true_type {};

namespace noldb3 {

namespace detail {
// The throwing form of a call made in its error-code form.
template <class F>
auto or_throw(const char* call, F f) {
    std::error_code ec;
    if constexpr (std::is_void_v<decltype(f(ec))>) {
        f(ec);
        if (ec) throw Error(ec, call);
    } else {
        auto r = f(ec);
        if (ec) throw Error(ec, call);
        return r;
    }
}
}  // namespace detail

inline constexpr std::size_t kMaxKeyLen = 242;    // bytes of a key in an entry
inline constexpr std::size_t kMaxData = 32767;    // bytes of an item's data

enum class Mode : char { exclusive = 'E', shared = 'S' };
enum class Access : int16_t { read_only = 1, read_write = 2 };
enum class ByteOrder : int16_t { low_first = 1, high_first = 2, native = 3 };

// How a search met its key.
enum class Match : int16_t {
    exact = 0,       // the key under that record value
    same_key = 1,    // the key, under a greater record value
    greater = 2,     // the next greater key of the key number
};

// ---- keys and data ----------------------------------------------------------

// A key as the caller has it. Text goes to string, case-folded string,
// counted and custom key numbers; a whole number to short and long ones;
// bytes() are passed on as they are laid out, for any key type (segmented
// keys are built so); as with a C caller, a search may look a byte past them.
class Key {
public:
    Key(std::string_view text) noexcept : kind_(Kind::text), text_(text) {}
    Key(const char* text) noexcept : Key(std::string_view(text)) {}
    Key(const std::string& text) noexcept : Key(std::string_view(text)) {}
    template <class T>
        requires std::is_integral_v<T>
    Key(T number) noexcept : kind_(Kind::number), number_(static_cast<int64_t>(number)) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t))
            if (number > static_cast<T>(INT64_MAX)) number_ = INT64_MAX;
    }
    static Key bytes(std::span<const std::byte> laid_out) noexcept {
        Key k{std::string_view{}};
        k.kind_ = Kind::bytes;
        k.text_ = {reinterpret_cast<const char*>(laid_out.data()), laid_out.size()};
        return k;
    }

    // Bytes given laid out go to the library as they are, as a C caller
    // passes them; nullptr for the other kinds, which lay_out() copies.
    const void* laid_out() const noexcept {
        static constexpr uint8_t kEmpty[1] = {0};
        if (kind_ != Kind::bytes) return nullptr;
        return text_.empty() ? static_cast<const void*>(kEmpty) : text_.data();
    }
    std::size_t laid_out_size() const noexcept { return text_.size(); }

    // Lays the key out for key type `type` in `out`, zero-padded (searches
    // may look a byte past a key); KR_BADARG when the key does not suit
    // the type, KR_KEYTOOLONG when it does not fit an entry.
    int16_t lay_out(unsigned type, std::array<uint8_t, 256>& out) const noexcept {
        out.fill(0);
        type &= 31;
        const bool counted = type == KT_COUNTED || (type >= KT_CUSTOM0 && type <= KT_CUSTOM4);
        switch (kind_) {
        case Kind::bytes:
            if (text_.size() > kMaxKeyLen) return KR_KEYTOOLONG;
            if (!text_.empty()) std::memcpy(out.data(), text_.data(), text_.size());
            return 0;
        case Kind::text:
            if (text_.size() + 1 > kMaxKeyLen) return KR_KEYTOOLONG;
            if (type == KT_STRING || type == KT_ISTRING) {
                if (text_.find('\0') != std::string_view::npos) return KR_BADARG;
                if (!text_.empty()) std::memcpy(out.data(), text_.data(), text_.size());
                return 0;
            }
            if (!counted) return KR_BADARG;
            out[0] = static_cast<uint8_t>(text_.size());
            if (!text_.empty()) std::memcpy(out.data() + 1, text_.data(), text_.size());
            return 0;
        case Kind::number:
            if (type == KT_SHORT || type == KT_SHORT2) {
                if (number_ < INT16_MIN || number_ > INT16_MAX) return KR_BADARG;
                const auto v = static_cast<int16_t>(number_);
                std::memcpy(out.data(), &v, sizeof v);
                return 0;
            }
            if (type == KT_LONG) {
                if (number_ < INT32_MIN || number_ > INT32_MAX) return KR_BADARG;
                const auto v = static_cast<int32_t>(number_);
                std::memcpy(out.data(), &v, sizeof v);
                return 0;
            }
            return KR_BADARG;
        }
        return KR_BADARG;
    }

private:
    enum class Kind : uint8_t { text, number, bytes };
    Kind kind_;
    std::string_view text_;
    int64_t number_ = 0;
};

// Data to store: bytes or text, at most kMaxData of them.
class Data {
public:
    Data() noexcept = default;
    Data(std::span<const std::byte> bytes) noexcept : p_(bytes.data()), n_(bytes.size()) {}
    Data(std::string_view text) noexcept
        : p_(reinterpret_cast<const std::byte*>(text.data())), n_(text.size()) {}
    Data(const char* text) noexcept : Data(std::string_view(text)) {}
    Data(const std::string& text) noexcept : Data(std::string_view(text)) {}
    const std::byte* data() const noexcept { return p_; }
    std::size_t size() const noexcept { return n_; }

private:
    const std::byte* p_ = nullptr;
    std::size_t n_ = 0;
};

// What a successful find returns.
struct Found {
    Match match;
    int32_t rcval;        // record value of the entry found
    std::size_t length;   // bytes of its data
    std::size_t copied;   // of them copied into the buffer (less when it was too small)
};

// An entry reached by iteration. Its spans stay valid until the next step.
struct Entry {
    int16_t keynum;
    std::span<const std::byte> key;   // as laid out in the file
    int32_t rcval;
    std::span<const std::byte> data;  // the data, all pieces joined (up to the range's max_data)
    std::size_t length;               // the data's full length

    // The key as text, for string and counted key types.
    std::string_view key_text(unsigned type) const noexcept {
        const auto* p = reinterpret_cast<const char*>(key.data());
        type &= 31;
        if (key.empty()) return {};
        if (type == KT_STRING || type == KT_ISTRING) return {p, key.size() - 1};
        return {p + 1, key.size() - 1};
    }
    // The key as a number, for short and long key types.
    int32_t key_number() const noexcept {
        if (key.size() == sizeof(int16_t)) {
            int16_t v;
            std::memcpy(&v, key.data(), sizeof v);
            return v;
        }
        int32_t v = 0;
        if (key.size() == sizeof v) std::memcpy(&v, key.data(), sizeof v);
        return v;
    }
    std::string_view data_text() const noexcept {
        return {reinterpret_cast<const char*>(data.data()), data.size()};
    }
};

class IndexFile;

// The entries of one key number in key order (or in reverse), for
// range-for: CFIRST then CNEXT (CLAST then CPREV). Single pass; a range
// made with an error_code stops at a failure and leaves it there, one made
// without throws Error.
class EntryRange {
public:
    class iterator {
    public:
        using iterator_concept = std::input_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        const Entry& operator*() const noexcept { return range_->entry_; }
        const Entry* operator->() const noexcept { return &range_->entry_; }
        iterator& operator++() {
            range_->step(false);
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& i, std::default_sentinel_t) noexcept {
            return i.at_end();
        }

    private:
        friend class EntryRange;
        explicit iterator(EntryRange* r) noexcept : range_(r) {}
        bool at_end() const noexcept { return range_ == nullptr || range_->done_; }
        EntryRange* range_ = nullptr;
    };

    iterator begin() {
        step(true);
        return iterator(this);
    }
    std::default_sentinel_t end() const noexcept { return {}; }

private:
    friend class IndexFile;
    EntryRange(IDXFILE* h, int16_t keynum, bool reverse, std::size_t max_data,
               std::error_code* ec)
        : h_(h), keynum_(keynum), reverse_(reverse), buffer_(std::min(max_data, kMaxData)),
          ec_(ec) {
        if (ec_) ec_->clear();
    }

    void step(bool first) {
        auto* buf = buffer_.data();
        const auto size = static_cast<int16_t>(buffer_.size());
        int16_t rc;
        const char* call;
        if (reverse_) {
            call = first ? "CLAST" : "CPREV";
            rc = first ? CLAST(h_, keynum_, buf, size) : CPREV(h_, keynum_, buf, size);
        } else {
            call = first ? "CFIRST" : "CNEXT";
            rc = first ? CFIRST(h_, keynum_, buf, size) : CNEXT(h_, keynum_, buf, size);
        }
        // A buffer too small for the data still leaves the position on the
        // entry; the entry tells how much was cut (copied < length).
        if (rc == KR_NOTFOUND || (rc < 0 && rc != KR_TRUNCATED)) {
            done_ = true;
            if (rc == KR_NOTFOUND) return;
            if (ec_ == nullptr) throw Error(status_code(rc), call);
            *ec_ = status_code(rc);
            return;
        }
        const uint8_t* key = h_->curkeybuf;
        entry_.keynum = keynum_;
        entry_.key = {reinterpret_cast<const std::byte*>(key), key_length(key)};
        entry_.rcval = h_->reqrcval;
        const auto copied = static_cast<std::size_t>(h_->reqdatalen > 0 ? h_->reqdatalen : 0);
        entry_.data = {buffer_.data(), std::min(copied, buffer_.size())};
        entry_.length = static_cast<std::size_t>(h_->retdatalen > 0 ? h_->retdatalen : 0);
    }

    // The key's length by its key type, measured here rather than by a call.
    std::size_t key_length(const uint8_t* key) const noexcept {
        const unsigned type = h_->keytype[keynum_] & 31u;
        switch (type) {
        case KT_STRING:
        case KT_ISTRING: return ::strnlen(reinterpret_cast<const char*>(key), kMaxKeyLen - 1) + 1;
        case KT_SHORT:
        case KT_SHORT2: return 2;
        case KT_LONG: return 4;
        default: {
            const int16_t n = KRKEYLEN(h_, keynum_, key);
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        }
    }

    IDXFILE* h_;
    int16_t keynum_;
    bool reverse_;
    std::vector<std::byte> buffer_;
    std::error_code* ec_;
    Entry entry_{};
    bool done_ = false;
};

// ---- the index file -------------------------------------------------------

// An open index file. Closed on destruction (a failure to close there is
// lost: call close() to hear of it). Movable, not copyable; the handle
// stays at one address for its life, as the library keeps pointers to it.
class IndexFile {
public:
    IndexFile() noexcept = default;
    IndexFile(IndexFile&&) noexcept = default;
    IndexFile& operator=(IndexFile&& other) noexcept {
        if (this != &other) {
            std::error_code ignored;
            close(ignored);
            h_ = std::move(other.h_);
        }
        return *this;
    }
    ~IndexFile() {
        std::error_code ignored;
        close(ignored);
    }

    // A new file. `keys` describes the key numbers (the end entry may be
    // left out); segment lists it points to must outlive the file.
    static IndexFile create(const std::string& path, std::span<const KEYDESC> keys,
                            std::error_code& ec, Mode mode = Mode::exclusive,
                            ByteOrder order = ByteOrder::low_first) noexcept {
        return make("BCREATE", ec, [&](IDXFILE* h, const KEYDESC* list) {
            return BCREATE(h, path.c_str(), static_cast<char>(mode),
                           static_cast<int16_t>(order), list);
        }, keys);
    }
    static IndexFile create(const std::string& path, std::span<const KEYDESC> keys = {},
                            Mode mode = Mode::exclusive, ByteOrder order = ByteOrder::low_first) {
        std::error_code ec;
        IndexFile f = create(path, keys, ec, mode, order);
        if (ec) throw Error(ec, "BCREATE");
        return f;
    }

    static IndexFile open(const std::string& path, std::error_code& ec, Mode mode = Mode::shared,
                          Access access = Access::read_write,
                          std::span<const KEYDESC> keys = {}) noexcept {
        return make("BOPEN", ec, [&](IDXFILE* h, const KEYDESC* list) {
            return BOPEN(h, path.c_str(), static_cast<char>(mode),
                         static_cast<int16_t>(access), list);
        }, keys);
    }
    static IndexFile open(const std::string& path, Mode mode = Mode::shared,
                          Access access = Access::read_write, std::span<const KEYDESC> keys = {}) {
        std::error_code ec;
        IndexFile f = open(path, ec, mode, access, keys);
        if (ec) throw Error(ec, "BOPEN");
        return f;
    }

    bool is_open() const noexcept { return h_ != nullptr; }
    explicit operator bool() const noexcept { return is_open(); }
    // The handle, for the calls of noldb3.h that have no wrapper here.
    IDXFILE* handle() const noexcept { return h_.get(); }
    unsigned key_type(int16_t keynum) const noexcept {
        return keynum >= 0 && keynum < 32 ? h_->keytype[keynum] & 31u : 0u;
    }

    // Writes everything and closes; the handle is gone afterwards either way.
    void close(std::error_code& ec) noexcept {
        ec.clear();
        if (!h_) return;
        ec = status_code(MCLOSE(h_.get()));
        h_.reset();
    }
    void close() { detail::or_throw("MCLOSE", [&](std::error_code& ec) { close(ec); }); }

    // ---- key calls: false when the answer is no -------------------------

    // CUNQADD: false when the key exists under any record value.
    bool add_unique(int16_t keynum, const Key& key, int32_t rcval, Data data,
                    std::error_code& ec) noexcept {
        return keyed(ec, keynum, key, [&](const void* k) {
            return CUNQADD(h_.get(), keynum, k, rcval, data.data(), length_of(data));
        }, data);
    }
    bool add_unique(int16_t keynum, const Key& key, int32_t rcval, Data data = {}) {
        return detail::or_throw("CUNQADD", [&](std::error_code& ec) {
            return add_unique(keynum, key, rcval, data, ec);
        });
    }

    // CDUPADD: false when the same key is there under the same record value.
    bool add(int16_t keynum, const Key& key, int32_t rcval, Data data,
             std::error_code& ec) noexcept {
        return keyed(ec, keynum, key, [&](const void* k) {
            return CDUPADD(h_.get(), keynum, k, rcval, data.data(), length_of(data));
        }, data);
    }
    bool add(int16_t keynum, const Key& key, int32_t rcval, Data data = {}) {
        return detail::or_throw("CDUPADD", [&](std::error_code& ec) {
            return add(keynum, key, rcval, data, ec);
        });
    }

    // CCHANGE: false when there is no such entry.
    bool change(int16_t keynum, const Key& key, int32_t rcval, Data data,
                std::error_code& ec) noexcept {
        return keyed(ec, keynum, key, [&](const void* k) {
            return CCHANGE(h_.get(), keynum, k, rcval, data.data(), length_of(data));
        }, data);
    }
    bool change(int16_t keynum, const Key& key, int32_t rcval, Data data) {
        return detail::or_throw("CCHANGE", [&](std::error_code& ec) {
            return change(keynum, key, rcval, data, ec);
        });
    }

    // CSAVE: changes the entry's data, or adds it.
    void save(int16_t keynum, const Key& key, int32_t rcval, Data data,
              std::error_code& ec) noexcept {
        keyed(ec, keynum, key, [&](const void* k) {
            return CSAVE(h_.get(), keynum, k, rcval, data.data(), length_of(data));
        }, data, false);
    }
    void save(int16_t keynum, const Key& key, int32_t rcval, Data data) {
        detail::or_throw("CSAVE", [&](std::error_code& ec) { save(keynum, key, rcval, data, ec); });
    }

    // CDELETE: false when there was no such entry.
    bool remove(int16_t keynum, const Key& key, int32_t rcval, std::error_code& ec) noexcept {
        return keyed(ec, keynum, key,
                     [&](const void* k) { return CDELETE(h_.get(), keynum, k, rcval); });
    }
    bool remove(int16_t keynum, const Key& key, int32_t rcval) {
        return detail::or_throw("CDELETE",
                        [&](std::error_code& ec) { return remove(keynum, key, rcval, ec); });
    }

    // CFIND: the entry at or after (key, rcval), its data copied into
    // `out`; nothing when no entry of the key number follows.
    std::optional<Found> find(int16_t keynum, const Key& key, int32_t rcval,
                              std::span<std::byte> out, std::error_code& ec) noexcept {
        std::optional<Found> found;
        const auto size = static_cast<int16_t>(std::min(out.size(), kMaxData));
        keyed(ec, keynum, key, [&](const void* k) {
            int16_t st = CFIND(h_.get(), keynum, k, rcval, out.data(), size);
            if (st < 0 && st != KR_TRUNCATED) return st;
            const IDXFILE& h = *h_;
            if (st == KR_TRUNCATED) {
                // The status word then holds the copy's result, not the
                // search's: tell the match from the entry reached.
                if (KRKEYCMP(h_.get(), keynum, h.keytype[keynum], k, h.curkeybuf) != 0)
                    st = 2;
                else
                    st = h.reqrcval == rcval ? 0 : 1;
            }
            found = Found{static_cast<Match>(st), h.reqrcval,
                          static_cast<std::size_t>(h.retdatalen > 0 ? h.retdatalen : 0),
                          static_cast<std::size_t>(h.reqdatalen > 0 ? h.reqdatalen : 0)};
            return int16_t{0};
        }, {}, true);
        return found;
    }
    std::optional<Found> find(int16_t keynum, const Key& key, int32_t rcval,
                              std::span<std::byte> out) {
        return detail::or_throw("CFIND", [&](std::error_code& ec) {
            return find(keynum, key, rcval, out, ec);
        });
    }

    // ---- iteration -------------------------------------------------------

    // Every entry of a key number, its data copied up to max_data bytes.
    EntryRange entries(int16_t keynum, std::size_t max_data = kMaxData) const {
        return EntryRange(h_.get(), keynum, false, max_data, nullptr);
    }
    EntryRange entries(int16_t keynum, std::error_code& ec,
                       std::size_t max_data = kMaxData) const {
        return EntryRange(h_.get(), keynum, false, max_data, &ec);
    }
    EntryRange entries_reverse(int16_t keynum, std::size_t max_data = kMaxData) const {
        return EntryRange(h_.get(), keynum, true, max_data, nullptr);
    }
    EntryRange entries_reverse(int16_t keynum, std::error_code& ec,
                               std::size_t max_data = kMaxData) const {
        return EntryRange(h_.get(), keynum, true, max_data, &ec);
    }

    // ---- file values ------------------------------------------------------

    // CNEXTREC: a new record number from the file's counter.
    int32_t next_record(std::error_code& ec) noexcept {
        return call(ec, [&] { return CNEXTREC(h_.get()); }) ? h_->reqrcval : 0;
    }
    int32_t next_record() {
        return detail::or_throw("CNEXTREC", [&](std::error_code& ec) { return next_record(ec); });
    }
    // CFLUSH: every change on disk.
    void flush(std::error_code& ec) noexcept {
        call(ec, [&] { return CFLUSH(h_.get()); });
    }
    void flush() { detail::or_throw("CFLUSH", [&](std::error_code& ec) { flush(ec); }); }

    // A place is kept here for noldb3::Database, the database layer's
    // handle, once that layer is exported.

private:
    explicit IndexFile(std::unique_ptr<IDXFILE> h) noexcept : h_(std::move(h)) {}

    template <class Open>
    static IndexFile make(const char*, std::error_code& ec, Open open,
                          std::span<const KEYDESC> keys) noexcept {
        ec.clear();
        std::unique_ptr<IDXFILE> h(new (std::nothrow) IDXFILE{});
        // The list ends at an entry of key number 0; one is added when the
        // caller left it out.
        std::vector<KEYDESC> terminated;
        const KEYDESC* list = nullptr;
        if (!keys.empty()) {
            list = keys.data();
            if (keys.back().kd_keynum != 0) {
                try {
                    terminated.assign(keys.begin(), keys.end());
                    terminated.push_back(KEYDESC{0, 0, nullptr});
                } catch (const std::bad_alloc&) {
                    h.reset();
                }
                list = terminated.data();
            }
        }
        if (!h) {
            ec = make_error_code(errc::no_memory);
            return {};
        }
        ec = status_code(open(h.get(), list));
        if (ec) return {};
        return IndexFile(std::move(h));
    }

    static int16_t length_of(const Data& d) noexcept {
        return static_cast<int16_t>(d.size() > kMaxData ? -1 : static_cast<int>(d.size()));
    }

    // Runs a C call; true on success, the status in ec on failure. For the
    // calls whose -1 is an answer (no such entry, there already) that is
    // false with ec clear.
    template <class Call>
    bool call(std::error_code& ec, Call c, bool minus_one_says_no = false) noexcept {
        ec.clear();
        if (!h_) {
            ec = make_error_code(errc::not_open);
            return false;
        }
        const int16_t st = c();
        if (st == KR_NOTFOUND && minus_one_says_no) return false;
        ec = status_code(st);
        return !ec;
    }

    // A call that takes a key of `keynum`, laid out here first.
    template <class Call>
    bool keyed(std::error_code& ec, int16_t keynum, const Key& key, Call c, Data data = {},
               bool minus_one_says_no = true) noexcept {
        return call(ec, [&]() -> int16_t {
            if (keynum < 1 || keynum > 30 || data.size() > kMaxData) return KR_BADARG;
            if (const void* raw = key.laid_out())
                return key.laid_out_size() > kMaxKeyLen ? int16_t{KR_KEYTOOLONG} : c(raw);
            std::array<uint8_t, 256> buf;
            const int16_t st = key.lay_out(h_->keytype[keynum], buf);
            return st != 0 ? st : c(buf.data());
        }, minus_one_says_no);
    }

    std::unique_ptr<IDXFILE> h_;
};

}  // namespace noldb3

#endif  // NOLDB3_HPP
