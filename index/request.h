// Helpers shared by the key calls and the cursor calls: argument checks,
// the status word, and keeping request fields and key values across the
// nested calls that overwrite them.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <cstring>

#include "storage/layout.h"

namespace nol {

// A receiving buffer: a size of 0..32767, a pointer for any non-zero
// size, and an end that does not wrap the address space.
inline bool buffer_ok(const void* buffer, int16_t size) {
    if (size < 0) return false;
    if (size == 0) return true;
    if (buffer == nullptr) return false;
    const auto start = reinterpret_cast<uintptr_t>(buffer);
    return start + static_cast<uintptr_t>(size) > start;
}

inline int16_t finish(IDXFILE* h, int16_t result) {
    h->status = result;
    return result;
}

// The bracket's failure replaces the result.
inline int16_t bracket_result(int16_t ended, int16_t result) {
    return ended != 0 ? ended : result;
}

// Searches load the entry they reach into curkeybuf. A request whose key
// lives there (a caller passing the handle's own reqkey back) would see
// its key replaced by whatever the search found; this keeps its bytes.
class KeyShield {
public:
    explicit KeyShield(IDXFILE* h) : h_(h), key_(h->reqkey) {
        const auto p = reinterpret_cast<uintptr_t>(key_);
        const auto base = reinterpret_cast<uintptr_t>(h->curkeybuf);
        inside_ = key_ != nullptr && p >= base && p < base + sizeof h->curkeybuf;
        if (inside_) std::memcpy(saved_, h->curkeybuf, sizeof saved_);
    }
    // Points reqkey at the key again, with its bytes as they were.
    void restore() const {
        h_->reqkey = key_;
        if (inside_) std::memcpy(h_->curkeybuf, saved_, sizeof saved_);
    }

private:
    IDXFILE* h_;
    void* key_;
    bool inside_ = false;
    uint8_t saved_[sizeof IDXFILE::curkeybuf] = {};
};

// A call that pointed reqkey at a key of its own frame must not leave it
// there once it returns.
inline void unpin_key(IDXFILE* h, const void* local, void* fallback) {
    if (h->reqkey == local) h->reqkey = fallback;
}

}  // namespace nol
