// Meaning texts of the status codes, for messages of tools and callers.
#include <noldb3.h>

#include "storage/library.h"

namespace {

// One row of the lookup table. Rows pair a code with its text directly, so the codes need not be
// contiguous or sorted, and a new one can go in anywhere.
struct StatusText {
    int16_t code;
    // Points at a string literal, which lives as long as the program; KRSTATUSTEXT hands out this
    // very pointer.
    const char* text;
};

// A code used for several outcomes has one row whose text names them all, as KR_NOTFOUND does,
// because the number alone cannot tell them apart. Keep each code to one row: the search stops at
// the first match, so a second row for the same code would never be reached.
constexpr StatusText kTexts[] = {
    {KR_OK, "success"},
    {KR_NOTFOUND, "not found, no entry in that direction, entry already present, "
                  "refused by the system, lock timeout or no free share slot"},
    {KR_BADARG, "bad argument"},
    {KR_NOTOPEN, "handle not open"},
    {KR_WRITEFAIL, "a write or flush failed, or a node could not be obtained"},
    {KR_BADHEADER, "header signature wrong: not an index file, or damaged"},
    {KR_SEEKFAIL, "a seek did not reach the requested position"},
    {KR_DISKFULL, "disk full"},
    {KR_SHORTREAD, "a read delivered fewer bytes than asked"},
    {KR_OLDFILE, "old file missing or cannot be opened"},
    {KR_NEWFILE, "new or temporary file cannot be created"},
    {KR_PIECEORDER, "the pieces of a stored item are out of order"},
    {KR_DAMAGEDKEY, "the tree check found a damaged key"},
    {KR_NOKEYFIELD, "no field with the requested key number, or its type has no key form"},
    {KR_NOCURRENT, "no current entry or record, or it was removed or changed by another program"},
    {KR_NOIMAGE, "the record image could not be added, or is missing"},
    {KR_SIGNATURE, "the stored record's list signature differs from the field list's"},
    {KR_CHECKSUM, "the stored record's checksum is wrong"},
    {KR_FIELDTYPE, "field list: bad field type letter"},
    {KR_FIELDKEYTYPE, "field list: key type does not fit the key number"},
    {KR_FIELDDUP, "field list: bad duplicate flag"},
    {KR_FIELDLEN, "field list: field length outside 0..31232"},
    {KR_KEYTOOLONG, "a string, segmented or counted key is too long"},
    {KR_KEYNUMRANGE, "key number above the allowed range"},
    {KR_TRUNCATED, "the caller's buffer is too small; a truncated copy was made"},
    {KR_EXISTS, "the file already exists"},
    {KR_DAMAGED, "search failed or the tree is inconsistent; damaged node"},
    {KR_FREELIST, "free-node list damaged, or header values unreadable or different"},
    {KR_BYTEORDER, "byte-order argument not 1, 2 or 3"},
    {KR_READONLY, "a change on a handle opened read only"},
    {KR_NOMEMORY, "out of memory"},
    {KR_KEYTYPE, "key type above 20, or different from the file's"},
    {KR_KEYTYPECHG, "key type change on a key number that has entries"},
    {KR_SEGLIST, "invalid segment list or segment type"},
    {KR_INTERRUPTED, "a write in write-back mode 4 was interrupted"},
    {KR_SHAREDOPEN, "shared open: update lock not obtained and exclusive open failed"},
    {KR_BUSY, "the file is busy: the update lock was not obtained in time"},
    {KR_LOCKED, "semaphore or record lock held by another live program"},
    {KR_LOCKMINE, "semaphore or record lock held by this handle"},
    {KR_LOCKFREE, "semaphore or record lock not held"},
    {KR_NORECLOCK, "change or delete at the cursor in shared mode without the record lock"},
    {KR_RELOCK, "the share byte could not be locked again after a disk commit"},
    {KR_LOCKCHECK, "the file's byte-range locks do not work"},
    {KR_APPID, "the database's application identifier differs"},
};

}  // namespace

// Looks only at the number passed in, with no handle or stored error state. The result is never
// null and must not be freed or written to; it stays valid after later calls.
extern "C" const char* KRSTATUSTEXT(int16_t status) {
    NOL_API_GUARD;
    // A linear scan from the top. KR_DAMAGED, for example, passes over the rows above it and
    // returns the "search failed or the tree is inconsistent" text.
    for (const auto& t : kTexts)
        if (t.code == status) return t.text;
    // Reached when no row matches, so a code added elsewhere without a row here still gives
    // printable text, though not its number.
    return "unknown status code";
}
