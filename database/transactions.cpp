// Transaction brackets. Nested brackets only count, in the context block
// shared by its databases; the network's transaction requests go out at
// the outermost level, and only where the services are there and the
// database did not opt out.
#include <noldb3.h>

#include "database/context.h"
#include "platform/platform.h"
#include "storage/library.h"

namespace {

bool tracked(const DBHANDLE* db, const DBCONTEXT* ctx) {
    return ctx->ttsavail == 1 && (db->dbflags & DBF_NOTTS) == 0;
}

}  // namespace

extern "C" {

void DBTRANSACTIONBEGIN(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return;
    nol::DBSETCUR(db);
    DBCONTEXT* ctx = db->dbctx;
    if (!ctx) return;
    if (tracked(db, ctx) && ctx->ttsnest == 0) {
        ctx->ttsabort = 0;
        nol::os::tts_begin();
    }
    ++ctx->ttsnest;
}

void DBTRANSACTIONEND(DBHANDLE* db, int16_t ok) {
    NOL_API_GUARD;
    if (!db) return;
    nol::DBSETCUR(db);
    DBCONTEXT* ctx = db->dbctx;
    if (!ctx) return;
    if (!ok) ctx->ttsabort = 1;
    --ctx->ttsnest;
    if (ctx->ttsnest == 0 && tracked(db, ctx)) {
        // The commit must cover every write of the bracket.
        CFLUSH(&db->dbfile);
        if (ctx->ttsabort == 1)
            nol::os::tts_abort();
        else
            nol::os::tts_end();
    }
}

}  // extern "C"
