// The data-file calls. Each keeps the handle's current record: finds and
// steps set it, reads, changes, deletes and locks act on it. A record is
// its image under key number 29 and one key per keyed field; the changing
// calls leave the file with every record either wholly there, keys and
// image alike, or not at all.
#include "records/datafile.h"

#include <climits>
#include <vector>

#include "btree/search.h"
#include "index/cursorcalls.h"
#include "index/file_values.h"
#include "index/keycalls.h"
#include "index/request.h"
#include "multiuser/bracket_hooks.h"
#include "multiuser/reclock_hooks.h"
#include "records/fieldlist.h"
#include "records/image.h"
#include "records/keylist.h"
#include "storage/handle.h"
#include "storage/library.h"
#include "storage/openclose.h"

namespace nol {
namespace {

constexpr int kEveryField = INT_MAX;

uint8_t* record_buffer(IDXFILE* h) { return static_cast<uint8_t*>(h->recbuf); }

// A search that did not reach the exact entry: 1, 2 or -1.
bool missed(int16_t rc) { return rc == 1 || rc == 2 || rc == KR_NOTFOUND; }

// The stored image of a record into the record buffer. lockbusy is raised
// around the search, so it keeps the record lock this handle holds.
int16_t read_image(IDXFILE* h, int32_t recno) {
    h->lockbusy = 1;
    int16_t rc = key_find(h, kImageKey, empty_key(), recno, h->recbuf, h->recbuflen);
    h->lockbusy = 0;
    return rc;
}

// The image of a record about to be changed or deleted: the rewrite or
// the delete searches for it again and can take the same way down.
int16_t read_image_again(IDXFILE* h, int32_t recno) {
    const SearchAgainScope again;
    return read_image(h, recno);
}

// Finds a record's image entry without copying data, handing the request's
// data fields back as they were.
int16_t find_image_entry(IDXFILE* h, int32_t recno) {
    void* const data = h->reqdata;
    const int16_t len = h->reqdatalen;
    int16_t rc = key_find(h, kImageKey, empty_key(), recno, nullptr, 0);
    h->reqdata = data;
    h->reqdatalen = len;
    return rc;
}

int16_t check_changing(IDXFILE* h, const FIELDDESC* list, bool check_list) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (check_list && h->dlistcheck == 1) {
        if (int16_t rc = check_write_list(h, list); rc != 0) return rc;
    }
    // Refused before anything is taken, rather than part-way.
    if (h->access == 1) return KR_READONLY;
    return 0;
}

// A change or delete of the current record in shared mode needs its
// record lock, unless the program waived it. The test comes first even so:
// its search lets go of a lock the handle holds on another record, which
// nothing would release later.
bool may_change(IDXFILE* h) {
    return h->openmode == 'E' || record_lock_test(h) == KR_LOCKMINE || h->lockoptional != 0;
}

// The image as it was before a change, for putting its keys back.
std::vector<uint8_t>& old_image() {
    static std::vector<uint8_t> image;
    return image;
}

// The keys and the image of a new record numbered n, built in the record
// buffer; on failure all of it is taken away again.
int16_t store_record(IDXFILE* h, const FIELDDESC* list, int32_t n, int len) {
    const uint8_t* image = record_buffer(h);
    int16_t rc = add_keys(h, image, len, n, list);
    if (rc == 0 && key_dup_add(h, kImageKey, empty_key(), n, image, static_cast<int16_t>(len)) != 0) {
        // Pieces an interrupted add left behind go too.
        key_delete(h, kImageKey, empty_key(), n);
        rc = KR_NOIMAGE;
    }
    if (rc != 0) delete_keys(h, image, len, n, list);
    return rc;
}

// A file just created or opened (rc 0) gets its record buffer and no
// current or locked record.
int16_t attach_buffer(IDXFILE* h, int16_t rc, void* recbuf, int16_t recbuflen) {
    if (rc == 0) {
        h->currec = h->lockrec = kNoRecord;
        h->recbuf = recbuf;
        h->recbuflen = recbuflen;
    }
    return rc;
}

int16_t count_records(IDXFILE* h, int32_t by) {
    int16_t rc = get_user_count(h);
    return rc == 0 ? set_user_count(h, h->reqrcval + by) : rc;
}

}  // namespace

int16_t data_create(IDXFILE* h, const char* name, void* recbuf, int16_t recbuflen, char mode,
                    int16_t byteorder, const KEYDESC* list) {
    return attach_buffer(h, create_index(h, name, mode, byteorder, list), recbuf, recbuflen);
}

int16_t data_open(IDXFILE* h, const char* name, void* recbuf, int16_t recbuflen, char mode,
                  int16_t access, const KEYDESC* list) {
    return attach_buffer(h, open_index(h, name, mode, access, list), recbuf, recbuflen);
}

int16_t data_add(IDXFILE* h, const FIELDDESC* list) {
    if (int16_t rc = check_changing(h, list, true); rc != 0) return rc;
    if (start_write_bracket(h) != 0) return KR_BUSY;
    int16_t result;
    const int32_t n = take_record_number(h);
    if (n == kNoRecord) {
        result = KR_WRITEFAIL;
    } else {
        const int len = build_image(record_buffer(h), list, h->recid, h->recbuflen);
        // Nothing was stored yet; the number taken stays used up.
        if (len < 0) return finish(h, bracket_result(end_write_bracket(h), KR_TRUNCATED));
        result = store_record(h, list, n, len);
        if (result != 0) {
            keep_record_number(h, n);
        } else {
            h->currec = n;
            result = count_records(h, 1);
        }
    }
    return bracket_result(end_write_bracket(h), result);
}

int16_t data_update(IDXFILE* h, const FIELDDESC* list) {
    if (int16_t rc = check_changing(h, list, true); rc != 0) return rc;
    if (h->currec == kNoRecord) return KR_NOCURRENT;
    if (start_write_bracket(h) != 0) return KR_BUSY;
    if (!may_change(h)) return finish(h, bracket_result(end_write_bracket(h), KR_NORECLOCK));
    int16_t r = read_image_again(h, h->currec);
    if (r != 0) {
        end_write_bracket(h);
        return missed(r) ? int16_t{KR_NOIMAGE} : r;
    }
    const int32_t n = h->reqrcval;
    const int len = h->retdatalen;
    uint8_t* image = record_buffer(h);
    // lockbusy stays raised: the image's rewrite searches key number 29
    // and must not give up the record lock on the way.
    h->lockbusy = 1;
    r = change_keys(h, image, len, n, list);
    if (r == 0) {
        std::vector<uint8_t>& was = old_image();
        was.assign(image, image + len);
        r = rewrite_image(h, list, n);
        if (r != 0) {
            // Keys and image describe the same record again: the old one.
            // The rewrite may have got through all the same.
            revert_keys(h, was.data(), len, n, list, kEveryField);
            std::memcpy(image, was.data(), static_cast<size_t>(len));
            const auto size = static_cast<int16_t>(len);
            if (key_change(h, kImageKey, empty_key(), n, image, size) == KR_NOTFOUND)
                key_dup_add(h, kImageKey, empty_key(), n, image, size);
        }
    }
    h->lockbusy = 0;
    return bracket_result(end_write_bracket(h), r);
}

int16_t data_delete(IDXFILE* h, const FIELDDESC* list) {
    if (int16_t rc = check_changing(h, list, false); rc != 0) return rc;
    if (h->currec == kNoRecord) return KR_NOCURRENT;
    if (start_write_bracket(h) != 0) return KR_BUSY;
    if (!may_change(h)) return finish(h, bracket_result(end_write_bracket(h), KR_NORECLOCK));
    int16_t result = read_image_again(h, h->currec);
    if (result != 0) {
        if (missed(result)) result = KR_NOIMAGE;
        return bracket_result(end_write_bracket(h), result);
    }
    const int32_t n = h->reqrcval;
    const int len = h->retdatalen;
    const uint8_t* image = record_buffer(h);
    result = delete_keys(h, image, len, n, list);
    if (result == 0) result = set_record_lock(h, kImageKey);
    if (result == 0) result = cursor_delete(h, kImageKey);
    // A failed step may have done its work all the same (a write that
    // failed after the change): what counts is whether the image is gone.
    if (result == 0 || find_image_entry(h, n) != 0) {
        const int16_t counted = count_records(h, -1);
        const int16_t kept = counted == 0 ? keep_record_number(h, n) : counted;
        if (result == 0) result = kept;
    } else {
        // The image stays, so its keys come back: the record stays whole
        // and can be found. Keys still there refuse the add harmlessly.
        restore_keys(h, image, len, n, list, kEveryField);
    }
    h->currec = h->lockrec = kNoRecord;
    return bracket_result(end_write_bracket(h), result);
}

int16_t data_read(IDXFILE* h, FIELDDESC* list) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (h->dlistcheck == 1) {
        if (int16_t rc = check_read_list(h, list); rc != 0) return rc;
    }
    if (start_read_bracket(h) != 0) return KR_BUSY;
    int16_t result = 0;
    if (h->lockrec != kNoRecord && h->lockrec != h->currec) {
        int16_t rc = record_unlock(h);
        if (rc != KR_NOCURRENT) result = rc;
    }
    if (result == 0) {
        if (h->currec == kNoRecord) {
            result = KR_NOCURRENT;
        } else {
            result = read_image(h, h->currec);
            if (missed(result))
                result = KR_NOTFOUND;
            else if (result == 0)
                result = put_image(record_buffer(h), list, h, h->retdatalen);
        }
    }
    return bracket_result(end_read_bracket(h), result);
}

int16_t data_find(IDXFILE* h, int16_t keynum, const void* key, char keytype, int16_t mode) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (start_read_bracket(h) != 0) return KR_BUSY;
    int16_t d;
    if (!key_type_fits(h, keynum, keytype)) {
        d = KR_FIELDKEYTYPE;
    } else {
        const int16_t f = key_find(h, keynum, key, 0, nullptr, 0);
        const bool exists = f == 0 || f == 1;
        const bool greater = f == 2;
        if (f < KR_NOTFOUND) {
            d = f;  // the search itself failed
        } else {
            switch (mode) {
            case 1:
                d = exists ? 0 : KR_NOTFOUND;
                break;
            case 2:
                d = exists ? cursor_next(h, keynum, nullptr, 0) : greater ? 0 : KR_NOTFOUND;
                break;
            case 3:
                d = exists ? 0 : greater ? 2 : KR_NOTFOUND;
                break;
            case 4:
                d = cursor_prev(h, keynum, nullptr, 0);
                break;
            case 5:
                if (exists) {
                    d = 0;
                } else {
                    d = cursor_prev(h, keynum, nullptr, 0);
                    if (d == 0) d = 3;
                }
                break;
            default:
                d = f;
                break;
            }
        }
    }
    h->currec = d == 0 || d == 2 || d == 3 ? h->reqrcval : kNoRecord;
    return bracket_result(end_read_bracket(h), d);
}

int16_t data_step(IDXFILE* h, int16_t keynum, int16_t mode) {
    int16_t rc;
    switch (mode) {
    case 1:
        rc = cursor_next(h, keynum, nullptr, 0);
        break;
    case 2:
        rc = cursor_prev(h, keynum, nullptr, 0);
        break;
    case 3:
        rc = cursor_first(h, keynum, nullptr, 0);
        break;
    case 4:
        rc = cursor_last(h, keynum, nullptr, 0);
        break;
    default:
        rc = KR_BADARG;  // no index call
        break;
    }
    h->currec = rc == 0 ? h->reqrcval : kNoRecord;
    return rc;
}

int16_t data_get_id(IDXFILE* h) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (h->currec == kNoRecord) return KR_NOCURRENT;
    uint8_t head[10];
    h->lockbusy = 1;
    int16_t rc = key_find(h, kImageKey, empty_key(), h->currec, head, sizeof head);
    h->lockbusy = 0;
    if (rc != 0) return missed(rc) ? int16_t{KR_NOTFOUND} : rc;
    if (h->retdatalen < kMinImage) return KR_CHECKSUM;
    h->recid = head[kImageId];
    return 0;
}

int16_t record_lock(IDXFILE* h) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (start_write_bracket(h) != 0) return KR_BUSY;
    int16_t result = find_image_entry(h, h->currec);
    if (result == 0)
        result = set_record_lock(h, kImageKey);
    else if (missed(result))
        result = KR_NOCURRENT;
    h->lockrec = result == 0 ? h->currec : kNoRecord;
    return bracket_result(end_write_bracket(h), result);
}

int16_t record_unlock(IDXFILE* h) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    int16_t rc = clear_record_lock(h, kImageKey);
    h->lockrec = kNoRecord;
    return rc;
}

int16_t record_lock_test(IDXFILE* h) {
    if (check_open(h) != 0) return KR_NOTOPEN;
    if (h->currec != h->lockrec) {
        int16_t rc = find_image_entry(h, h->currec);
        if (missed(rc)) return KR_NOCURRENT;
        if (rc != 0) return rc;
    }
    return test_record_lock(h, kImageKey);
}

}  // namespace nol

extern "C" {

int16_t _DBCREATE(IDXFILE* handle, const char* name, void* recbuf, int16_t recbuflen, char mode,
                  int16_t byteorder, const KEYDESC* list) {
    NOL_API_GUARD;
    return nol::data_create(handle, name, recbuf, recbuflen, mode, byteorder, list);
}

int16_t _DBOPEN(IDXFILE* handle, const char* name, void* recbuf, int16_t recbuflen, char mode,
                int16_t access, const KEYDESC* list) {
    NOL_API_GUARD;
    return nol::data_open(handle, name, recbuf, recbuflen, mode, access, list);
}

int16_t KRDCLOSE(IDXFILE* handle) {
    NOL_API_GUARD;
    return MCLOSE(handle);
}

int16_t DMCLOSE(IDXFILE* handle) {
    NOL_API_GUARD;
    return MCLOSE(handle);
}

int16_t DADD(IDXFILE* handle, const FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::data_add(handle, list);
}

int16_t DUPDATE(IDXFILE* handle, const FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::data_update(handle, list);
}

int16_t DDELETE(IDXFILE* handle, const FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::data_delete(handle, list);
}

int16_t KRDREAD(IDXFILE* handle, FIELDDESC* list) {
    NOL_API_GUARD;
    return nol::data_read(handle, list);
}

int16_t KRDFIND(IDXFILE* handle, int16_t keynum, const void* key, char keytype, int16_t mode) {
    NOL_API_GUARD;
    return nol::data_find(handle, keynum, key, keytype, mode);
}

int16_t DSEQ(IDXFILE* handle, int16_t keynum, int16_t mode) {
    NOL_API_GUARD;
    return nol::data_step(handle, keynum, mode);
}

int16_t DGETID(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::data_get_id(handle);
}

int16_t DGETCNT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::get_user_count(handle);
}

int16_t MSETREC(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::record_lock(handle);
}

int16_t MCLRREC(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::record_unlock(handle);
}

int16_t MTSTREC(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::record_lock_test(handle);
}

}  // extern "C"
