// The context block, the current context and the database layer's
// library-wide settings.
#pragma once

#include <noldb3.h>

#include <cstdint>

// The block behind the application's opaque pointer. Only these fields are
// used; the first two words are set at DBINIT and never read.
struct DBCONTEXT {
    int16_t first;        // 20
    int16_t second;       // 0
    int16_t ttsnest;      // depth of nested transactions
    int16_t ttsabort;     // 1: the outermost end aborts
    int16_t ttsavail;     // 1: the network's transaction tracking is there
    uint8_t ctxorder[4];  // byte-order marker of the database made current last
};

namespace nol {

// Buffers of the node cache that the first DBINIT asks for.
inline constexpr int16_t kDatabaseCacheBuffers = 20;

// The block the last database call made current (null before the first).
DBCONTEXT* current_context();
// Makes the handle's context block current and records the file's byte
// order in it; every database call that takes a handle begins with it.
void DBSETCUR(DBHANDLE* db);

// Makes `ctx` (or none) current without touching it, as a call that
// borrowed the current context gives it back.
void make_current(DBCONTEXT* ctx);
// Clears a new context block and gives it the settings of DBINIT.
void init_context(DBCONTEXT* ctx);

// Tests: the next DBINIT sizes the node cache again.
void forget_cache_sized();

}  // namespace nol
