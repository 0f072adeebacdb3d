// Context blocks: DBINIT, DBDONE and the current context.
#include "database/context.h"

#include <cstring>

#include "platform/platform.h"
#include "storage/library.h"

namespace nol {
namespace {

DBCONTEXT* g_current = nullptr;
bool g_cache_sized = false;

}  // namespace

DBCONTEXT* current_context() { return g_current; }

void DBSETCUR(DBHANDLE* db) {
    g_current = db->dbctx;
    if (g_current) std::memcpy(g_current->ctxorder, db->dbfile.byteorder, sizeof g_current->ctxorder);
}

void forget_cache_sized() { g_cache_sized = false; }

void make_current(DBCONTEXT* ctx) { g_current = ctx; }

void init_context(DBCONTEXT* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->first = 20;
    ctx->second = 0;
    ctx->ttsnest = 0;
    ctx->ttsavail = os::tts_available() ? 1 : 0;
}

}  // namespace nol

extern "C" {

int16_t DBINIT(DBCONTEXT** ctx) {
    NOL_API_GUARD;
    if (!ctx) return 0;
    auto* block = static_cast<DBCONTEXT*>(nol::os::global_alloc(sizeof(DBCONTEXT)));
    *ctx = block;
    if (!block) return 0;
    nol::init_context(block);
    nol::g_current = block;
    if (!nol::g_cache_sized) {
        // The block stays allocated and *ctx keeps it: DBDONE frees it.
        if (KRBUFNUM(nol::kDatabaseCacheBuffers) != 0) return 0;
        nol::g_cache_sized = true;
    }
    return 1;
}

int16_t DBDONE(DBCONTEXT** ctx) {
    NOL_API_GUARD;
    if (ctx && *ctx) {
        // Nothing may keep pointing at the freed block.
        if (nol::g_current == *ctx) nol::g_current = nullptr;
        nol::os::global_free(*ctx);
        *ctx = nullptr;
    }
    return 1;
}

}  // extern "C"
