// Database files: DBCREATE, DBOPEN and DBCLOSE. A database file is a data
// file with fixed settings: low byte first, no key descriptions (every key
// is a string key), record numbers never reused, write-back mode 0, and
// the application identifier in the last six bytes of the custom area.
#include <noldb3.h>

#include <cstring>

#include "btree/cursor.h"
#include "database/context.h"
#include "database/network.h"
#include "database/retry.h"
#include "index/file_values.h"
#include "records/datafile.h"
#include "storage/byteorder.h"
#include "storage/library.h"
#include "storage/openclose.h"

namespace nol {
namespace {

constexpr int16_t kCustomSize = 512;
constexpr int kId32At = 506;
constexpr int kId16At = 510;

char open_mode(int16_t flags) { return (flags & DBF_EXCL) ? 'E' : 'S'; }

// Clears the handle and makes its context current, as both create and open
// begin.
void start(DBCONTEXT* ctx, DBHANDLE* db) {
    std::memset(db, 0, sizeof *db);
    db->dbctx = ctx;
    DBSETCUR(db);
    NWTTSTHRESH();
}

int16_t finish(DBHANDLE* db, int16_t status) {
    db->dbstatus = status;
    return status == 0 ? 1 : 0;
}

// Closes the file after a failure found once it was open. A failed create
// or open never leaves it open, not even when the close is refused.
int16_t fail_open(DBHANDLE* db, int16_t status) {
    close_or_drop(&db->dbfile);
    return finish(db, status);
}

// Every key number gets its cursor record now, so no later call can fail
// for want of one; then the database layer's settings.
int16_t settle(DBHANDLE* db, int16_t flags) {
    IDXFILE* h = &db->dbfile;
    for (int16_t k = 1; k <= 31; ++k)
        if (!cursor_of(h, k)) return KR_NOMEMORY;
    db->dbflags = flags;
    set_write_back(h, 0);
    h->dbmode = 1;
    h->recreuse = 0;
    return 0;
}

// The identifier's two numbers, between the machine's order and the file's.
void convert_identifier(uint8_t* custom, const uint8_t* marker) {
    int32_t id32;
    int16_t id16;
    std::memcpy(&id32, custom + kId32At, 4);
    std::memcpy(&id16, custom + kId16At, 2);
    id32 = file32(id32, marker);
    id16 = file16(id16, marker);
    std::memcpy(custom + kId32At, &id32, 4);
    std::memcpy(custom + kId16At, &id16, 2);
}

}  // namespace
}  // namespace nol

extern "C" {

int16_t DBCREATE(DBCONTEXT* ctx, DBHANDLE* db, void* recbuf, int16_t recbuflen, const char* name,
                 int16_t flags, const void* custom) {
    NOL_API_GUARD;
    if (!db) return 0;
    const char mode = nol::open_mode(flags);
    nol::start(ctx, db);
    if (!custom) return nol::finish(db, KR_BADARG);
    IDXFILE* h = &db->dbfile;

    int16_t r = nol::data_create(h, name, recbuf, recbuflen, mode, 1, nullptr);
    if (r != 0) return nol::finish(db, r);
    if ((flags & DBF_LOCKCHK) && nol::DBCHKLOCKING(db)) {
        nol::close_or_drop(h);
        KRUNLINK(name);
        return nol::finish(db, KR_LOCKCHECK);
    }

    // The caller's block stays as it is: the file's copy is converted.
    uint8_t area[nol::kCustomSize];
    std::memcpy(area, custom, sizeof area);
    nol::convert_identifier(area, h->byteorder);
    r = CSETCUST(h, area, nol::kCustomSize);
    if (r != 0) return nol::fail_open(db, r);

    r = DMCLOSE(h);
    if (r != 0) return nol::fail_open(db, r);
    r = nol::data_open(h, name, recbuf, recbuflen, mode, 2, nullptr);
    if (r != 0) return nol::finish(db, r);
    r = nol::settle(db, flags);
    if (r != 0) return nol::fail_open(db, r);
    return nol::finish(db, 0);
}

int16_t DBOPEN(DBCONTEXT* ctx, DBHANDLE* db, void* recbuf, int16_t recbuflen, const char* name,
               int16_t flags, int32_t id32, int16_t id16) {
    NOL_API_GUARD;
    if (!db) return 0;
    const char mode = nol::open_mode(flags);
    nol::start(ctx, db);
    IDXFILE* h = &db->dbfile;

    // Transactions only where the services are there and the server keeps
    // this file transactional.
    if (ctx && ctx->ttsavail == 1) {
        if (!(flags & DBF_NOTTS)) {
            const int ext = name ? nol::os::get_extended_attributes(name) : -1;
            if (ext < 0 || !(ext & NET_TRANSACTIONAL)) flags |= DBF_NOTTS;
        }
    } else {
        flags |= DBF_NOTTS;
    }
    int16_t r = nol::retry_while(flags, KR_SHAREDOPEN, [&] {
        return nol::data_open(h, name, recbuf, recbuflen, mode, 2, nullptr);
    });
    if (r != 0) return nol::finish(db, r);
    if ((flags & DBF_LOCKCHK) && nol::DBCHKLOCKING(db)) return nol::fail_open(db, KR_LOCKCHECK);

    uint8_t area[nol::kCustomSize] = {};
    r = nol::retry_while(flags, KR_BUSY, [&] { return CGETCUST(h, area, nol::kCustomSize); });
    if (r != 0) return nol::fail_open(db, r);
    nol::convert_identifier(area, h->byteorder);
    int32_t got32;
    int16_t got16;
    std::memcpy(&got32, area + nol::kId32At, 4);
    std::memcpy(&got16, area + nol::kId16At, 2);
    if (got32 != id32 || got16 != id16) return nol::fail_open(db, KR_APPID);

    r = nol::settle(db, flags);
    if (r != 0) return nol::fail_open(db, r);
    return nol::finish(db, 0);
}

int16_t DBCLOSE(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return 0;
    nol::DBSETCUR(db);
    const int16_t r = nol::retry_while(db->dbflags, KR_BUSY, [&] { return DMCLOSE(&db->dbfile); });
    return nol::finish(db, r);
}

}  // extern "C"
