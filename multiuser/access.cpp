// Open, read and write brackets; validation of cached nodes against the
// update counter; the marker words; committing a file.
#include "multiuser/access.h"

#include "btree/cursor.h"
#include "multiuser/bracket_hooks.h"
#include "multiuser/lockbytes.h"
#include "platform/platform.h"
#include "storage/bracket_undo.h"
#include "storage/byteorder.h"
#include "storage/filelayer.h"
#include "storage/header.h"
#include "storage/journaled.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/nodecache.h"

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

// Mode 4 without a journal: the write-in-progress word frames each
// outermost write bracket. A journal makes the bracket whole instead.
bool marks_brackets(IDXFILE* handle) { return write_marked(handle) && !jnl::on(handle); }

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
        if (handle->lockstate == 'L' && lock_byte_wait(handle, KR_UPDLOCKBYTE) != 0) return -1;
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

int16_t start_open_bracket(IDXFILE* handle) {
    // A new open: nothing an earlier one of this handle kept applies.
    if (handle->writenest == 0) BracketUndo::forget(handle);
    ++handle->writenest;
    if (!is_shared(handle)) return 0;
    handle->pendstatus = 0;
    // No validation: the open reads the header itself.
    int16_t rc = lock_byte_wait(handle, KR_UPDLOCKBYTE);
    if (rc == 0) handle->lockstate = 'L';
    return rc;
}

int16_t end_open_bracket(IDXFILE* handle) {
    --handle->writenest;
    if (!is_shared(handle)) return flush_system(handle);
    int16_t flushed = flush_changes(handle);
    bool durable = false;
    if (flushed == 0) flushed = jnl::commit(handle, &durable);
    int16_t unlocked = release_byte(handle, KR_UPDLOCKBYTE);
    if (unlocked == 0) handle->lockstate = 'U';
    if (handle->pendstatus != 0) return handle->pendstatus;
    return flushed != 0 ? flushed : unlocked;
}

int16_t start_read_bracket(IDXFILE* handle) {
    if (!is_shared(handle)) return 0;
    if (handle->readnest == 0) handle->pendstatus = 0;
    int16_t rc = take_update_lock(handle);
    if (rc == 0) ++handle->readnest;
    return rc;
}

int16_t end_read_bracket(IDXFILE* handle) {
    if (!is_shared(handle)) return 0;
    --handle->readnest;
    if (handle->writenest != 0 || handle->readnest != 0) return 0;
    int16_t rc = release_update_lock(handle);
    return handle->pendstatus != 0 ? handle->pendstatus : rc;
}

int16_t start_write_bracket(IDXFILE* handle) {
    if (handle->writenest == 0) {
        // After a failed sync no change could be made durable, and after
        // a failed undo the cache holds a half-done tree: none begins.
        if (os::sync_failed(handle->fd) || BracketUndo::unrestored(handle) || jnl::failed(handle))
            return KR_WRITEFAIL;
        handle->pendstatus = 0;
        if (marks_brackets(handle)) {
            // Set before the lock is taken, so an opener sees a write that
            // is under way or was cut off.
            int16_t rc = write_mark(handle, KR_WRITEMARK, kMarkSet);
            if (rc == 0) rc = flush_system(handle);
            if (rc != 0) return rc;
        }
    }
    int16_t rc = take_update_lock(handle);
    if (rc == 0) {
        // After the validation: the header fields kept are the file's.
        if (++handle->writenest == 1) BracketUndo::begin(handle);
    } else if (handle->writenest == 0 && marks_brackets(handle)) {
        // The bracket never began: a word left set would bar every opener.
        write_mark(handle, KR_WRITEMARK, 0);
        flush_system(handle);
    }
    return rc;
}

namespace {

// A failed call's changes put back; positions found in the changed tree
// are found again by key, as after another program's change.
bool undo_changes(IDXFILE* handle) {
    if (!BracketUndo::finish(handle, true)) return false;
    mark_cursors_stale(handle);
    return true;
}

// Mode 3 wrote its nodes as it went; mode 4 and shared files write the
// header and every changed node now; all of it is one commit.
int16_t commit_bracket(IDXFILE* handle, bool* durable) {
    *durable = false;
    int16_t rc = is_shared(handle) || handle->filemode >= kWriteMarked ? flush_changes(handle)
                                                                       : flush_buffers(handle);
    return rc == 0 ? jnl::commit(handle, durable) : rc;
}

// A journaled bracket: all it changed is one commit, or, when the call
// failed, nothing of it reaches the file.
int16_t end_journaled_write(IDXFILE* handle, int16_t call_status) {
    int16_t result = 0;
    bool undone = false;
    const bool per_bracket = jnl::commits_per_bracket(handle);
    if (call_status < 0) {
        undone = undo_changes(handle);
        if (per_bracket) jnl::drop(handle);
    } else if (per_bracket) {
        bool durable = false;
        result = commit_bracket(handle, &durable);
        if (result != 0) {
            const int32_t begun = BracketUndo::counter_at_begin(handle);
            undone = undo_changes(handle);
            if (!durable) {
                handle->lastupd = begun;
                jnl::drop(handle);
            } else {
                // The journal holds the commit, the file maybe part of it:
                // a second commit puts back the state before the bracket.
                // Should that fail too, the next lock-taker lays the first:
                // the file's counter moves on from where it began.
                bool again = false;
                if (commit_bracket(handle, &again) != 0) {
                    jnl::fail(handle);
                    handle->lastupd = begun;
                }
            }
        }
        handle->grown = 0;
    }
    if (is_shared(handle) && handle->readnest == 0) {
        int16_t unlocked = release_update_lock(handle);
        if (result == 0) result = unlocked;
    }
    if (handle->pendstatus != 0) result = handle->pendstatus;
    if (!undone) BracketUndo::finish(handle, false);
    // A deferred period that gathered too much ends here, as a flush would
    // end it; a failure keeps it gathered for the next flush to report.
    if (!per_bracket && result == 0 && call_status >= 0 && jnl::period_full(handle))
        write_back_all(handle);
    return result;
}

int16_t end_outermost_write(IDXFILE* handle, int16_t call_status) {
    if (jnl::on(handle)) return end_journaled_write(handle, call_status);
    int16_t result = 0;
    bool undone = false;
    if (!is_shared(handle)) {
        if (handle->filemode != kWriteDeferred) result = flush_system(handle);
    } else {
        // Others see the file once the lock goes: a failed call's changes
        // are put back and written before.
        if (call_status < 0) undone = undo_changes(handle);
        result = flush_changes(handle);
        if (result != 0 && !undone && (undone = undo_changes(handle))) flush_changes(handle);
        if (handle->readnest == 0) {
            int16_t unlocked = release_update_lock(handle);
            if (result == 0) result = unlocked;
        }
        if (handle->grown && handle->filemode != kWriteDeferred && result == 0) {
            result = commit_file(handle);
            handle->grown = 0;
        }
    }
    bool unmarked = true;
    if (write_marked(handle) && os::sync_failed(handle->fd)) {
        // What the bracket wrote may not be on the disk: the word stays
        // set, and openers learn that the file may be damaged.
        if (result == 0) result = KR_WRITEFAIL;
    } else if (write_marked(handle)) {
        unmarked = seek_mark(handle, KR_WRITEMARK);
        int16_t rc = unmarked ? put_mark(handle, 0) : int16_t{KR_WRITEFAIL};
        if (rc == 0) rc = flush_system(handle);
        if (result == 0) result = rc;
    }
    if (!unmarked)
        result = KR_WRITEFAIL;
    else if (handle->pendstatus != 0)
        result = handle->pendstatus;
    if (!undone) {
        if (call_status < 0 || result < 0)
            undo_changes(handle);
        else
            BracketUndo::finish(handle, false);
    }
    return result;
}

}  // namespace

int16_t end_write_bracket(IDXFILE* handle, int16_t call_status) {
    --handle->writenest;
    if (handle->writenest != 0) return 0;
    // Nothing the bracket end does shows in status.
    const int16_t status = handle->status;
    const int16_t result = end_outermost_write(handle, call_status);
    handle->status = status;
    return result;
}

void mark_write_cut_off(IDXFILE* handle) {
    if (!write_marked(handle) || read_only(handle) || handle->fd >= 0) return;
    // The handle's own descriptor takes no writes after a failed sync.
    auto share = is_shared(handle) ? os::Share::Shared : os::Share::Exclusive;
    if (open_as(handle, handle->fname, kReadWrite, share) < 0) {
        handle->fd = -1;
        return;
    }
    if (write_mark(handle, KR_WRITEMARK, kMarkSet) == 0) os::commit(handle->fd);
    close_handle(handle);
}

int16_t take_update_lock(IDXFILE* handle) {
    if (!is_shared(handle) || handle->lockstate != 'U') return 0;
    int16_t rc = lock_update_byte(handle);
    if (rc != 0) return rc;
    handle->lockstate = 'L';
    // On a failed validation the byte stays held; the next release frees it.
    return validate_at_lock(handle);
}

int16_t release_update_lock(IDXFILE* handle) {
    if (!is_shared(handle) || handle->lockstate == 'U') return 0;
    int16_t rc = release_update_byte(handle);
    if (rc == 0) handle->lockstate = 'U';
    return rc;
}

int16_t validate_at_lock(IDXFILE* handle) {
    // The counter first: every header write raises it, so while it is the
    // one this handle last saw, the handle's header fields are the file's
    // and reading the header again would only cost two system calls.
    int16_t replayed = 0;
    int32_t counter = jnl::on(handle)     ? jnl::counter_at_lock(handle, &replayed)
                      : is_shared(handle) ? jnl::counter_at_lock_unjournaled(handle, &replayed)
                                          : read_updcount(handle);
    if (replayed != 0) {
        // A reader (or a writer whose journal failed) that found a commit
        // cut off must not keep the writers that lay it from the lock.
        if (read_only(handle) || jnl::failed(handle)) release_update_lock(handle);
        return replayed;
    }
    if (counter == 0) return KR_WRITEFAIL;
    if (counter == handle->lastupd) return 0;
    // Another program wrote the file: cached nodes and positions are stale.
    drop_buffers(handle);
    // So is what a failed commit left gathered, which reads saw until now:
    // the next lock-taker laid or dropped that commit.
    if (jnl::failed(handle)) jnl::drop(handle);
    int16_t rc = reread_header(handle);
    handle->lastupd = counter;
    mark_cursors_stale(handle);
    return rc;
}

int16_t validate_buffers(IDXFILE* handle) {
    if (!is_shared(handle) || handle->lockstate == 'L') return 0;
    int32_t counter = read_updcount(handle);
    if (counter == 0) return KR_WRITEFAIL;
    if (counter == handle->lastupd) return 0;
    handle->lastupd = counter;
    for (int16_t k = kFirstCursorKey; k <= kLastCursorKey; ++k) {
        if (handle->cursor[k] != nullptr)
            handle->cursor[k]->updkeyinfo = 1;
        else
            set_cur_updkeyinfo(handle, k, 1);
    }
    return -1;
}

int16_t reread_header(IDXFILE* handle) {
    if (!is_shared(handle)) return 0;
    IDXHEADER header;
    int16_t rc = header_read(handle, &header);
    if (rc != 0) return rc;
    header_to_handle(handle, &header);
    return 0;
}

int16_t flush_changes(IDXFILE* handle) {
    handle->iostatus = 0;
    int16_t rc = handle->hdrdirty ? header_update(handle) : int16_t{0};
    if (rc == 0) rc = flush_buffers(handle);
    handle->status = rc;
    return rc;
}

int16_t after_write_back(IDXFILE*) {
    return 0;
}

int16_t write_disk_mark(IDXFILE* handle, int16_t value) {
    if (!is_shared(handle)) return 0;
    return write_mark(handle, KR_DISKMARK, static_cast<uint16_t>(value));
}

int16_t wait_disk_mark(IDXFILE* handle) {
    if (!is_shared(handle)) return 0;
    for (int i = 0; i < kDiskMarkReadings; ++i) {
        uint16_t word = 0;
        int16_t rc = read_mark(handle, KR_DISKMARK, &word);
        if (rc != 0) return rc;
        if (word != kMarkSet) return 0;
    }
    // The committing program has not cleared the word in all that time:
    // it is taken to have died.
    return write_disk_mark(handle, 0);
}

bool commit_under_way(IDXFILE* handle) {
    uint16_t word = 0;
    return is_shared(handle) && read_mark(handle, KR_DISKMARK, &word) == 0 && word == kMarkSet;
}

int16_t check_write_mark(IDXFILE* handle) {
    uint16_t word = 0;
    int16_t rc = read_mark(handle, KR_WRITEMARK, &word);
    if (rc != 0) return rc;
    return word == kMarkSet ? KR_INTERRUPTED : 0;
}

int16_t write_back_all(IDXFILE* handle) {
    int16_t rc = handle->hdrdirty ? header_update(handle) : int16_t{0};
    if (rc == 0) rc = flush_buffers(handle);
    if (rc == 0 && handle->grown) {
        if (!jnl::on(handle)) rc = commit_file(handle);
        handle->grown = 0;
    }
    // What the flush wrote and what was written back before it are one
    // commit; a failed one keeps them gathered for the next flush.
    bool durable = false;
    if (rc == 0) rc = jnl::commit(handle, &durable);
    return rc;
}

int16_t commit_file(IDXFILE* handle) {
    if (is_modern_commit(system_version()))
        return os::commit(handle->fd) == 0 ? 0 : KR_WRITEFAIL;

    int16_t rc = write_disk_mark(handle, kMarkSet);
    if (rc != 0) return rc;
    rc = close_buffers(handle);
    if (rc == 0) rc = commit_by_close(handle);
    if (rc == 0 && is_shared(handle)) {
        // Closing may have released the share byte; a duplicate's close
        // leaves it held, which is as good. It is taken again while the
        // word still tells others that this program is alive, so that none
        // sweeps its locks in between; one that tests the byte holds it for
        // a moment, hence the wait.
        int32_t share = KR_SHAREBYTE0 + handle->shrslot;
        if (!os::holds_byte(handle->fd, share) && lock_byte_wait(handle, share) != 0)
            rc = KR_RELOCK;
    }
    int16_t cleared = write_disk_mark(handle, 0);
    if (rc == 0) rc = cleared;
    return rc;
}

}  // namespace nol

extern "C" {

int16_t LOWLOCK(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::take_update_lock(handle);
}

int16_t LOWUNLOCK(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::release_update_lock(handle);
}

int16_t STRTBUFS(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::validate_at_lock(handle);
}

int16_t FGOODBUFS(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::validate_buffers(handle);
}

int16_t SETHDRINFO(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::reread_header(handle);
}

int16_t MUFLUSH(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::flush_changes(handle);
}

int16_t MHDRUPDTE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::after_write_back(handle);
}

int16_t STRTOPEN(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::start_open_bracket(handle);
}

int16_t ENDOPEN(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::end_open_bracket(handle);
}

int16_t STRTREAD(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::start_read_bracket(handle);
}

int16_t ENDREAD(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::end_read_bracket(handle);
}

int16_t STRTWRIT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::start_write_bracket(handle);
}

int16_t ENDWRIT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::end_write_bracket(handle);
}

int16_t WRTUPD(IDXFILE* handle, int16_t value) {
    NOL_API_GUARD;
    return nol::write_disk_mark(handle, value);
}

int16_t READUPD(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::wait_disk_mark(handle);
}

int16_t READWRT(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::check_write_mark(handle);
}

int16_t UPDDISK(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::commit_file(handle);
}

}  // extern "C"
