// The record, lock, semaphore, count and unique-number calls: each one
// data-file or semaphore operation with the database layer's conventions
// around it (current context, retries of a busy file, a transaction around
// changes, the status in dbstatus).
#include <noldb3.h>

#include "database/context.h"
#include "database/freespace.h"
#include "database/retry.h"
#include "records/datafile.h"
#include "platform/platform.h"
#include "storage/library.h"

namespace nol {
namespace {

// Semaphores of the database layer differ by their values alone.
constexpr char kSemaphoreKey[] = "";

int16_t truth(DBHANDLE* db, int16_t status) {
    db->dbstatus = status;
    return status == 0 ? 1 : 0;
}

// The common pattern: current context, the lower operation retried while
// busy, inside a transaction when `transaction`; the status only.
template <typename Operation>
int16_t run(DBHANDLE* db, bool transaction, Operation operation) {
    DBSETCUR(db);
    if (transaction) DBTRANSACTIONBEGIN(db);
    const int16_t r = retry_while(db->dbflags, KR_BUSY, operation);
    if (transaction) DBTRANSACTIONEND(db, r == 0 ? 1 : 0);
    db->dbstatus = r;
    return r;
}

// Semaphore changes work through key number 30 searches, which must not
// cost the application its current record.
template <typename Operation>
int16_t run_keeping_current(DBHANDLE* db, Operation operation) {
    return run(db, true, [&] {
        const int32_t current = db->dbfile.currec;
        const int16_t r = operation();
        db->dbfile.currec = current;
        return r;
    });
}

bool room_for_add(const DBHANDLE* db) {
    return room_beside(db->dbfile.fname);
}

}  // namespace
}  // namespace nol

extern "C" {

int16_t DBRECORDADD(DBHANDLE* db, const FIELDDESC* list) {
    NOL_API_GUARD;
    if (!db) return 0;
    nol::DBSETCUR(db);
    if (!nol::room_for_add(db)) return nol::truth(db, KR_DISKFULL);
    return nol::truth(db, nol::run(db, true, [&] { return nol::data_add(&db->dbfile, list); }));
}

int16_t DBRECORDUPDATE(DBHANDLE* db, const FIELDDESC* list) {
    NOL_API_GUARD;
    if (!db) return 0;
    return nol::truth(db, nol::run(db, true, [&] { return nol::data_update(&db->dbfile, list); }));
}

int16_t DBRECORDDELETE(DBHANDLE* db, const FIELDDESC* list) {
    NOL_API_GUARD;
    if (!db) return 0;
    return nol::truth(db, nol::run(db, true, [&] { return nol::data_delete(&db->dbfile, list); }));
}

int16_t DBRECORDREAD(DBHANDLE* db, FIELDDESC* list) {
    NOL_API_GUARD;
    if (!db) return 0;
    return nol::truth(db, nol::run(db, false, [&] { return nol::data_read(&db->dbfile, list); }));
}

int16_t DBRECORDFIND(DBHANDLE* db, int16_t keynum, const void* key, int16_t mode) {
    NOL_API_GUARD;
    if (!db) return 0;
    const int16_t r =
        nol::run(db, false, [&] { return nol::data_find(&db->dbfile, keynum, key, 'S', mode); });
    return r >= 0 ? 1 : 0;
}

int16_t DBRECORDSKIP(DBHANDLE* db, int16_t keynum, int16_t mode) {
    NOL_API_GUARD;
    if (!db) return 0;
    return nol::truth(db, nol::run(db, false, [&] { return nol::data_step(&db->dbfile, keynum, mode); }));
}

int16_t DBRECORDLOCK(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return 0;
    nol::DBSETCUR(db);
    // Any failure is tried again for five seconds with growing pauses;
    // after that only a busy file or another program's lock, and only
    // with DBF_RETRY, until fifteen.
    const nol::Deadline phase(nol::kLockPhaseMs);
    const nol::Deadline retry(nol::kRetryMs);
    int16_t r;
    for (;;) {
        r = nol::record_lock(&db->dbfile);
        if (r == 0) break;
        const uint32_t t0 = nol::os::tick_count();
        nol::wait_lock_backoff(t0);
        if (phase.after(t0)) continue;
        if ((r == KR_BUSY || r == KR_LOCKED) && (db->dbflags & DBF_RETRY) && retry.pending())
            continue;
        break;
    }
    return nol::truth(db, r);
}

int16_t DBRECORDUNLOCK(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return 0;
    return nol::truth(db, nol::run(db, false, [&] { return nol::record_unlock(&db->dbfile); }));
}

int16_t DBRECORDTEST(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return KR_BADARG;
    return nol::run(db, false, [&] { return nol::record_lock_test(&db->dbfile); });
}

int32_t DBRECORDCOUNT(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return -1;
    const int16_t r = nol::run(db, false, [&] { return DGETCNT(&db->dbfile); });
    return r == 0 ? db->dbfile.reqrcval : -1;
}

int16_t DBSEMAPHORELOCK(DBHANDLE* db, int32_t value) {
    NOL_API_GUARD;
    if (!db) return 0;
    IDXFILE* h = &db->dbfile;
    return nol::truth(db, nol::run_keeping_current(db, [&] {
                          return MSETSEMA(h, nol::kSemaphoreKey, value, h->shrslot);
                      }));
}

int16_t DBSEMAPHOREUNLOCK(DBHANDLE* db, int32_t value) {
    NOL_API_GUARD;
    if (!db) return 0;
    IDXFILE* h = &db->dbfile;
    return nol::truth(db, nol::run_keeping_current(db, [&] {
                          return MCLRSEMA(h, nol::kSemaphoreKey, value, h->shrslot);
                      }));
}

int16_t DBSEMAPHORETEST(DBHANDLE* db, int32_t value) {
    NOL_API_GUARD;
    if (!db) return KR_BADARG;
    IDXFILE* h = &db->dbfile;
    return nol::run(db, false,
                    [&] { return MTSTSEMA(h, nol::kSemaphoreKey, value, h->shrslot); });
}

int32_t DBRECORDGET(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return -1;
    nol::DBSETCUR(db);
    db->dbstatus = 0;
    return db->dbfile.currec;
}

int32_t DBRECORDSET(DBHANDLE* db, int32_t number) {
    NOL_API_GUARD;
    if (!db) return number;
    nol::DBSETCUR(db);
    db->dbfile.currec = number;
    return number;
}

int32_t DBUNIQUEIDGET(DBHANDLE* db) {
    NOL_API_GUARD;
    if (!db) return -1;
    IDXFILE* h = &db->dbfile;
    int32_t number = -1;
    nol::run(db, true, [&] {
        const int32_t kept = h->reqrcval;
        const int16_t r = CNEXTREC(h);
        if (r == 0) number = h->reqrcval;
        h->reqrcval = kept;
        return r;
    });
    return number;
}

}  // extern "C"
