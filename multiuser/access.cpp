// Open, read and write brackets; validation of cached nodes against the
// update counter; the marker words; committing a file.
#include "multiuser/access.h"

#include "btree/request_scope.h"
#include "multiuser/lockbytes.h"
#include "platform/platform.h"
#include "storage/byteorder.h"
#include "storage/filelayer.h"
#include "storage/layout.h"
#include "storage/library.h"

namespace nol {
namespace {

bool seek_mark(IDXFILE* handle, int32_t offset) {
    return os::seek(handle->fd, offset, os::Whence::Start) == offset;
}

// Writes a marker word at the current position: the write status.
int16_t put_mark(IDXFILE* handle, uint16_t value) {
    uint8_t word[2];
    store_le16(word, value);
    return file_write(handle, word, 2);
}

// Writes a marker word; a failed seek is -4, else the write status.
int16_t write_mark(IDXFILE* handle, int32_t offset, uint16_t value) {
    return seek_mark(handle, offset) ? put_mark(handle, value) : int16_t{KR_WRITEFAIL};
}

int16_t read_mark(IDXFILE* handle, int32_t offset, uint16_t* value) {
    uint8_t word[2];
    if (!seek_mark(handle, offset)) return KR_WRITEFAIL;
    int16_t rc = file_read(handle, word, 2);
    if (rc == 0) *value = load_le16(word);
    return rc;
}

bool is_modern_commit(os::Version v) { return v.major > 3 || (v.major == 3 && v.minor >= 30); }

// Commits by making the system update the file's directory entry, for
// systems without a commit call: reopen on network drives, else close a
// duplicate handle.
int16_t commit_by_close(IDXFILE* handle) {
    if (MTSTOS() == 0 && ISNETFH(handle) != 0) {
        os::close_file(handle->fd);
        auto access = read_only(handle) ? os::Access::ReadOnly : os::Access::ReadWrite;
        auto share = is_shared(handle) ? os::Share::Shared : os::Share::Exclusive;
        handle->fd = static_cast<int16_t>(os::open_file(handle->fname, access, share));
        if (handle->fd < 0) return -1;
        // The close let go of the update lock too; a read bracket still
        // open must keep it.
        if (handle->lockstate == 'L' && LOCKBYTE(handle, KR_UPDLOCKBYTE) != 0) return -1;
        return 0;
    }
    int dup = os::dup_handle(handle->fd);
    if (dup < 0) return KR_WRITEFAIL;
    return os::close_file(dup) == 0 ? 0 : KR_WRITEFAIL;
}

}  // namespace

void mark_cursors_stale(IDXFILE* handle) {
    for (int k = kFirstCursorKey; k <= kLastCursorKey; ++k)
        if (handle->cursor[k] != nullptr) handle->cursor[k]->updkeyinfo = 1;
}

}  // namespace nol

extern "C" {

int16_t LOWLOCK(IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle) || handle->lockstate != 'U') return 0;
    int16_t rc = LOCKBYTE(handle, KR_UPDLOCKBYTE);
    if (rc != 0) return rc;
    handle->lockstate = 'L';
    // On a failed validation the byte stays held; the next release frees it.
    return STRTBUFS(handle);
}

int16_t LOWUNLOCK(IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle) || handle->lockstate == 'U') return 0;
    int16_t rc = UNLOCKBYTE(handle, KR_UPDLOCKBYTE);
    if (rc == 0) handle->lockstate = 'U';
    return rc;
}

int16_t STRTBUFS(IDXFILE* handle) {
    NOL_API_GUARD;
    // The counter first: every header write raises it, so while it is the
    // one this handle last saw, the handle's header fields are the file's
    // and reading the header again would only cost two system calls.
    int32_t counter = UPDREAD(handle);
    if (counter == 0) return KR_WRITEFAIL;
    if (counter == handle->lastupd) return 0;
    // Another program wrote the file: cached nodes and positions are stale.
    CLRBCB(handle);
    int16_t rc = SETHDRINFO(handle);
    handle->lastupd = counter;
    nol::mark_cursors_stale(handle);
    return rc;
}

int16_t FGOODBUFS(IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle) || handle->lockstate == 'L') return 0;
    int32_t counter = UPDREAD(handle);
    if (counter == 0) return KR_WRITEFAIL;
    if (counter == handle->lastupd) return 0;
    handle->lastupd = counter;
    for (int16_t k = nol::kFirstCursorKey; k <= nol::kLastCursorKey; ++k) {
        if (handle->cursor[k] != nullptr)
            handle->cursor[k]->updkeyinfo = 1;
        else
            FPUTUPDKEYINFO(handle, k, 1);
    }
    return -1;
}

int16_t SETHDRINFO(IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle)) return 0;
    IDXHEADER header;
    int16_t rc = HDRREAD(handle, &header);
    if (rc != 0) return rc;
    SETFILE(handle, &header);
    return 0;
}

int16_t MUFLUSH(IDXFILE* handle) {
    NOL_API_GUARD;
    handle->iostatus = 0;
    int16_t rc = handle->hdrdirty ? HDRUPDTE(handle) : int16_t{0};
    if (rc == 0) rc = BFLUSH(handle);
    handle->status = rc;
    return rc;
}

int16_t MHDRUPDTE(IDXFILE*) {
    NOL_API_GUARD;
    return 0;
}

int16_t STRTOPEN(IDXFILE* handle) {
    NOL_API_GUARD;
    ++handle->writenest;
    if (!nol::is_shared(handle)) return 0;
    handle->pendstatus = 0;
    // No validation: the open reads the header itself.
    int16_t rc = LOCKBYTE(handle, KR_UPDLOCKBYTE);
    if (rc == 0) handle->lockstate = 'L';
    return rc;
}

int16_t ENDOPEN(IDXFILE* handle) {
    NOL_API_GUARD;
    --handle->writenest;
    if (!nol::is_shared(handle)) return OSBFLUSH(handle);
    int16_t flushed = MUFLUSH(handle);
    int16_t unlocked = UNLOCKBYTE(handle, KR_UPDLOCKBYTE);
    if (unlocked == 0) handle->lockstate = 'U';
    if (handle->pendstatus != 0) return handle->pendstatus;
    return flushed != 0 ? flushed : unlocked;
}

int16_t STRTREAD(IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle)) return 0;
    if (handle->readnest == 0) handle->pendstatus = 0;
    int16_t rc = LOWLOCK(handle);
    if (rc == 0) ++handle->readnest;
    return rc;
}

int16_t ENDREAD(IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle)) return 0;
    --handle->readnest;
    if (handle->writenest != 0 || handle->readnest != 0) return 0;
    int16_t rc = LOWUNLOCK(handle);
    return handle->pendstatus != 0 ? handle->pendstatus : rc;
}

int16_t STRTWRIT(IDXFILE* handle) {
    NOL_API_GUARD;
    if (handle->writenest == 0) {
        // After a failed sync no change could be made durable: none begins.
        if (nol::os::sync_failed(handle->fd)) return KR_WRITEFAIL;
        handle->pendstatus = 0;
        if (nol::write_marked(handle)) {
            // Set before the lock is taken, so an opener sees a write that
            // is under way or was cut off.
            int16_t rc = nol::write_mark(handle, KR_WRITEMARK, nol::kMarkSet);
            if (rc == 0) rc = OSBFLUSH(handle);
            if (rc != 0) return rc;
        }
    }
    int16_t rc = LOWLOCK(handle);
    if (rc == 0) {
        ++handle->writenest;
    } else if (handle->writenest == 0 && nol::write_marked(handle)) {
        // The bracket never began: a word left set would bar every opener.
        nol::write_mark(handle, KR_WRITEMARK, 0);
        OSBFLUSH(handle);
    }
    return rc;
}

int16_t ENDWRIT(IDXFILE* handle) {
    NOL_API_GUARD;
    // Nothing the bracket end does shows in status.
    const nol::RequestScope status(handle, nol::kReqStatus);
    --handle->writenest;
    if (handle->writenest != 0) return 0;
    int16_t result = 0;
    if (!nol::is_shared(handle)) {
        if (handle->filemode != nol::kWriteDeferred) result = OSBFLUSH(handle);
    } else {
        result = MUFLUSH(handle);
        if (handle->readnest == 0) {
            int16_t unlocked = LOWUNLOCK(handle);
            if (result == 0) result = unlocked;
        }
        if (handle->grown && handle->filemode != nol::kWriteDeferred && result == 0) {
            result = UPDDISK(handle);
            handle->grown = 0;
        }
    }
    if (nol::write_marked(handle)) {
        if (!nol::seek_mark(handle, KR_WRITEMARK)) return KR_WRITEFAIL;
        int16_t rc = nol::put_mark(handle, 0);
        if (rc == 0) rc = OSBFLUSH(handle);
        if (result == 0) result = rc;
    }
    if (handle->pendstatus != 0) result = handle->pendstatus;
    return result;
}

int16_t WRTUPD(IDXFILE* handle, int16_t value) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle)) return 0;
    return nol::write_mark(handle, KR_DISKMARK, static_cast<uint16_t>(value));
}

int16_t READUPD(IDXFILE* handle) {
    NOL_API_GUARD;
    if (!nol::is_shared(handle)) return 0;
    for (int i = 0; i < nol::kDiskMarkReadings; ++i) {
        uint16_t word = 0;
        int16_t rc = nol::read_mark(handle, KR_DISKMARK, &word);
        if (rc != 0) return rc;
        if (word != nol::kMarkSet) return 0;
    }
    // The committing program has not cleared the word in all that time:
    // it is taken to have died.
    return WRTUPD(handle, 0);
}

int16_t READWRT(IDXFILE* handle) {
    NOL_API_GUARD;
    uint16_t word = 0;
    int16_t rc = nol::read_mark(handle, KR_WRITEMARK, &word);
    if (rc != 0) return rc;
    return word == nol::kMarkSet ? KR_INTERRUPTED : 0;
}

int16_t UPDDISK(IDXFILE* handle) {
    NOL_API_GUARD;
    if (nol::is_modern_commit(nol::system_version()))
        return nol::os::commit(handle->fd) == 0 ? 0 : KR_WRITEFAIL;

    int16_t rc = WRTUPD(handle, nol::kMarkSet);
    if (rc != 0) return rc;
    rc = CLSBCB(handle);
    if (rc == 0) rc = nol::commit_by_close(handle);
    int16_t cleared = WRTUPD(handle, 0);
    if (rc == 0) rc = cleared;
    if (rc == 0 && nol::is_shared(handle)) {
        // Closing may have released the share byte; a duplicate's close
        // leaves it held, which is as good.
        int32_t share = KR_SHAREBYTE0 + handle->shrslot;
        if (!nol::os::holds_byte(handle->fd, share) && TLOCKBYTE(handle, share) != 0)
            rc = KR_RELOCK;
    }
    return rc;
}

}  // extern "C"
