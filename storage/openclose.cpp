// Creating an index file, opening it exclusively or shared with the
// caller's key descriptions, and closing it with every change written.
#include <bit>
#include <cstring>

#include "btree/cursor_hooks.h"
#include "multiuser/bracket_hooks.h"
#include "multiuser/reclock_hooks.h"
#include "platform/platform.h"
#include "storage/bracket_undo.h"
#include "storage/byteorder.h"
#include "storage/diskio.h"
#include "storage/filelayer.h"
#include "storage/handle.h"
#include "storage/header.h"
#include "storage/journaled.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/nodecache.h"
#include "storage/openclose.h"

namespace nol {
namespace {

constexpr int kCreateListMax = 30;    // entries of a key description list

bool valid_mode(char mode) { return mode == 'E' || mode == 'S'; }

// Copies the caller's name into the handle; false when it does not fit.
bool store_name(IDXFILE* handle, const char* name) {
    if (name == nullptr) return false;
    size_t len = strnlen(name, sizeof handle->fname);
    if (len == 0 || len >= sizeof handle->fname) return false;
    std::memcpy(handle->fname, name, len + 1);
    return true;
}

int16_t close_file_of(IDXFILE* handle) {
    return handle->openmode == 'S' ? close_handle(handle) : close_handle(handle);
}

// Gives up a create: nothing of the new file may stay behind, neither its
// cached nodes nor the file itself.
void abandon_create(IDXFILE* handle) {
    drop_buffers(handle);
    if (handle->fd >= 0) close_file_of(handle);
    if (handle_state(handle) == 'O') {
        set_handle_state(handle, 'C');
        end_cursors(handle);
    }
    unlink_file(handle->fname);
}

int16_t fail_create(IDXFILE* handle, int16_t status) {
    abandon_create(handle);
    handle->status = status;
    return status;
}

// The values a sound header holds for a file of `size` bytes. Anything
// else would send the engine to nodes that cannot exist.
bool header_fits_file(const IDXFILE* handle, int64_t size) {
    if (handle->levels < 1 || handle->levels > kMaxLevels) return false;
    if (handle->nodecount < 0 || handle->nextnde < 1 || handle->nextnde > handle->nodecount)
        return false;
    if (handle->rootnde < 0 || handle->rootnde >= handle->nextnde) return false;
    if (handle->freenode != -1 && (handle->freenode < 0 || handle->freenode >= handle->nextnde))
        return false;
    return size >= node_offset(handle->nodecount);
}

int16_t check_header_fits(IDXFILE* handle) {
    int64_t size = os::seek(handle->fd, 0, os::Whence::End);
    return size >= 0 && header_fits_file(handle, size) ? int16_t{0} : found_damage(KR_BADHEADER);
}


// Installs the caller's key descriptions after the file is open. Every
// entry is examined; the status is that of the last faulty one, and
// nothing is installed after the first fault.
int16_t install_key_descriptions(IDXFILE* handle, const KEYDESC* list) {
    int16_t result = 0;
    if (list == nullptr) {
        for (int k = 0; k < KR_MAXKEYNUM; ++k) {
            if (handle->keytype[k] != 0) result = KR_KEYTYPE;
            handle->keysegs[k] = nullptr;
        }
        return result;
    }
    for (int i = 0; i < kCreateListMax && list[i].kd_keynum != 0; ++i) {
        const KEYDESC& kd = list[i];
        int16_t rc = 0;
        if (kd.kd_keynum > KR_MAXKEYNUM)
            rc = KR_KEYNUMRANGE;
        else if (kd.kd_keytype > kMaxKeyType || kd.kd_keytype != handle->keytype[kd.kd_keynum])
            rc = KR_KEYTYPE;
        else if (kd.kd_segs != nullptr)
            rc = check_segment_list(kd.kd_segs);
        if (rc != 0)
            result = rc;
        else if (result == 0)
            handle->keysegs[kd.kd_keynum] = kd.kd_segs;
    }
    return result;
}

// Closes a handle whose orderly close failed (the update lock was not had,
// or a write failed): nothing of it may stay open or held.
void force_close(IDXFILE* handle) {
    drop_buffers(handle);
    // Its journal stays as it is: the next open replays what it holds.
    jnl::detach(handle);
    BracketUndo::forget(handle);
    release_share_slot(handle, handle->shrslot);
    handle->shrslot = -1;
    if (handle->fd >= 0) close_file_of(handle);
    handle->lockstate = 'U';
    handle->readnest = 0;
    handle->writenest = 0;
    set_handle_state(handle, 'C');
    end_cursors(handle);
}

// The file is open and the open bracket begun; undo both.
int16_t fail_open(IDXFILE* handle, int16_t status) {
    end_open_bracket(handle);
    close_file_of(handle);
    handle->status = status;
    return status;
}

}  // namespace

int16_t close_or_drop(IDXFILE* handle) {
    const int16_t rc = close_index(handle);
    if (rc != 0 && handle_state(handle) == 'O') force_close(handle);
    return rc;
}

// A segment list is sound when it has 1..243 segments of known types
// before its end entry.
int16_t check_segment_list(const SEGDESC* segs) {
    for (int i = 0;; ++i) {
        uint8_t type = segs[i].sg_type;
        if (type == KR_SEGEND) return i == 0 ? int16_t{KR_SEGLIST} : int16_t{0};
        if (type > 20 || i >= kSegmentListMax) return KR_SEGLIST;
    }
}

int16_t create_index(IDXFILE* handle, const char* name, char mode, int16_t byteorder,
                const KEYDESC* list) {
    handle->iostatus = 0;
    handle->pendstatus = 0;
    handle->openmode = 'E';
    if (!store_name(handle, name)) return -1;
    if (!valid_mode(mode)) return KR_BADARG;
    int16_t rc = init_cache(handle);
    if (rc != 0) return rc;

    // An existing name is never touched, even while another program has
    // it open (an open attempt alone would miss that case).
    if (os::file_exists(handle->fname)) return KR_EXISTS;
    // Made only if still new, so a file that appears meanwhile is not cut.
    handle->fd = static_cast<int16_t>(os::create_file(handle->fname, true));
    if (handle->fd < 0) return os::file_exists(handle->fname) ? int16_t{KR_EXISTS} : int16_t{-1};
    jnl::remove_orphan(handle->fname);

    handle->lockbusy = 0;
    handle->writenest = 0;
    handle->readnest = 0;
    handle->grown = 0;
    handle->lastupd = 0;
    handle->shrslot = -1;
    handle->lockstate = 'U';
    handle->access = kReadWrite;

    const bool low_first =
        byteorder == 1 || (byteorder == 3 && std::endian::native == std::endian::little);
    if (byteorder < 1 || byteorder > 3) return fail_create(handle, KR_BYTEORDER);
    std::memcpy(handle->byteorder, low_first ? kLowFirstMarker : kHighFirstMarker, 4);

    IDXHEADER header;
    std::memcpy(header.byteorder, handle->byteorder, 4);
    new_header(&header);
    for (int i = 0; list != nullptr && i < kCreateListMax && list[i].kd_keynum != 0; ++i) {
        if (list[i].kd_keynum > KR_MAXKEYNUM) return fail_create(handle, KR_KEYNUMRANGE);
        if (list[i].kd_keytype > kMaxKeyType) return fail_create(handle, KR_KEYTYPE);
        header.keytype[list[i].kd_keynum] = list[i].kd_keytype;
    }

    static const uint8_t zero_block[KR_BLOCKLEN] = {};
    rc = write_at(handle, 0, zero_block, KR_BLOCKLEN, KR_WRITEFAIL);
    if (rc == 0) rc = header_write(handle, &header);
    if (rc != 0) {
        handle->iostatus = rc;
        return fail_create(handle, KR_WRITEFAIL);
    }
    header_to_handle(handle, &header);
    handle->filemode = kWriteDeferred;
    if (extend_file(handle) != 0) return fail_create(handle, KR_DISKFULL);

    static NODEBUF root;
    make_root_leaf(&root);
    rc = node_write(handle, &root, 0);
    if (rc != 0) {
        handle->iostatus = rc;
        return fail_create(handle, KR_WRITEFAIL);
    }
    rc = init_cursors(handle);
    if (rc != 0) return fail_create(handle, rc);
    set_handle_state(handle, 'O');
    handle->hdrdirty = 1;
    // Closing writes the header, whose update counter becomes 1, and the
    // root leaf.
    rc = close_index(handle);
    if (rc != 0) return fail_create(handle, rc);
    rc = open_index(handle, handle->fname, mode, kReadWrite, list);
    if (rc != 0) {
        unlink_file(handle->fname);
        return rc;
    }
    return 0;
}

int16_t create_unjournaled(IDXFILE* handle, const char* name, char mode, int16_t byteorder,
                           const KEYDESC* list) {
    int16_t rc = create_index(handle, name, mode, byteorder, list);
    if (rc == 0 && (rc = jnl::set_journal(handle, 0)) != 0) close_or_drop(handle);
    return rc;
}

namespace {

// The file opened shared when asked and possible, else exclusively; mode
// becomes the one it got. The file handle, or -1.
int16_t open_the_file(IDXFILE* handle, int16_t access, char* mode) {
    handle->openmode = *mode;
    int16_t fd = *mode == 'S' ? open_as(handle, handle->fname, access, os::Share::Shared)
                              : int16_t{-1};
    if (fd < 0) {
        *mode = 'E';
        fd = open_as(handle, handle->fname, access, os::Share::Exclusive);
    }
    return fd;
}

// Whatever the handle held before belongs to another file.
void reset_open_state(IDXFILE* handle, char mode, int16_t access) {
    handle->lockbusy = 0;
    handle->writenest = 0;
    handle->readnest = 0;
    handle->grown = 0;
    handle->lockstate = 'U';
    handle->openmode = mode;
    handle->access = static_cast<char>(access);
    handle->lastupd = 0;
    handle->shrslot = -1;
    handle->hdrdirty = 0;
    for (int k = 1; k < kKeyTables; ++k) {
        handle->keysegs[k] = nullptr;
        handle->lockflag[k] = 'U';
    }
}

// The open bracket begun. Without working byte locks a shared file is
// still opened, alone; -101 when even that fails.
int16_t begin_open(IDXFILE* handle, char mode, int16_t access) {
    if (start_open_bracket(handle) == 0 || mode != 'S') return 0;
    close_handle(handle);
    handle->openmode = 'E';
    if (open_as(handle, handle->fname, access, os::Share::Exclusive) < 0) {
        --handle->writenest;
        return KR_SHAREDOPEN;
    }
    return 0;
}

// Inside the open bracket: no interrupted write, the header read and
// found to fit the file, a share slot taken. On failure the file is closed.
int16_t read_file_state(IDXFILE* handle) {
    int16_t rc = wait_disk_mark(handle);
    // A crash's commits reach the file before anything judges or reads it.
    bool whole = false;
    if (rc == 0) rc = jnl::recover(handle, &whole);
    if (rc == 0 && !whole) rc = check_write_mark(handle);
    if (rc != 0) return fail_open(handle, rc);

    if (handle->openmode == 'E') {
        IDXHEADER header;
        rc = header_read(handle, &header);
        if (rc == 0) header_to_handle(handle, &header);
    } else {
        rc = reread_header(handle);
        // Count on from the file's own counter: a header written during
        // the open must not bring it back to a value that another
        // program took for "nothing changed".
        if (rc == 0) handle->lastupd = read_updcount(handle);
    }
    if (rc == 0) rc = check_header_fits(handle);
    if (rc == 0) rc = take_share_slot(handle);
    if (rc != 0) {
        handle->iostatus = g_diskstatus;
        return fail_open(handle, rc);
    }
    return 0;
}

// The handle open with the settings every open starts from, its cursors
// ready. On failure the slot is given back and the file closed.
int16_t finish_open(IDXFILE* handle) {
    set_handle_state(handle, 'O');
    handle->filemode = handle->openmode == 'E' ? kWriteNodes : kWriteHeader;
    handle->dlistcheck = 1;
    handle->dbmode = 0;
    handle->recreuse = 1;
    handle->lockoptional = 0;
    handle->srchmode = 0;
    int16_t rc = init_cursors(handle);
    if (rc != 0) {
        set_handle_state(handle, 'C');
        release_share_slot(handle, handle->shrslot);
        return fail_open(handle, rc);
    }
    return 0;
}

}  // namespace

int16_t open_sequence(IDXFILE* handle, const char* name, char mode, int16_t access) {
    if (!store_name(handle, name)) {
        handle->status = -1;
        return -1;
    }
    if (!valid_mode(mode) || !valid_access(access)) {
        handle->status = KR_BADARG;
        return KR_BADARG;
    }
    if (!system_has_sharing()) mode = 'E';  // no byte locking on such systems
    handle->iostatus = 0;
    int16_t rc = init_cache(handle);
    if (rc != 0) return rc;

    if (open_the_file(handle, access, &mode) < 0) {
        handle->status = -1;
        return -1;
    }
    reset_open_state(handle, mode, access);
    if (rc = begin_open(handle, mode, access); rc != 0) {
        handle->status = rc;
        return rc;
    }
    if (rc = read_file_state(handle); rc != 0) return rc;
    if (rc = finish_open(handle); rc != 0) return rc;
    jnl::attach(handle);

    // A new holder of this share slot removes what an earlier one left.
    int16_t swept = 0;
    if (access != kReadOnly && handle->openmode == 'S') swept = sweep_slot_semaphores(handle);
    int16_t ended = end_open_bracket(handle);
    rc = swept != 0 ? swept : ended;
    handle->status = rc;
    return rc;
}

int16_t open_index(IDXFILE* handle, const char* name, char mode, int16_t access,
              const KEYDESC* list) {
    int16_t rc = open_sequence(handle, name, mode, access);
    if (rc == 0) rc = install_key_descriptions(handle, list);
    if (rc != 0) {
        close_or_drop(handle);
        handle->status = rc;
    }
    return rc;
}

int16_t close_index(IDXFILE* handle) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    // A journaled file needs no cut-off mark: its next open lays the
    // journal, and a mark without the journal's stamp would bar it.
    const bool journaled = jnl::on(handle);
    if (os::sync_failed(handle->fd) || BracketUndo::unrestored(handle) || jnl::failed(handle)) {
        // Nothing can be written any more (or what would be written is a
        // half-done tree): let the handle go.
        force_close(handle);
        if (!journaled) mark_write_cut_off(handle);
        handle->status = KR_WRITEFAIL;
        return KR_WRITEFAIL;
    }
    if (int16_t rc = start_write_bracket(handle); rc != 0) {
        // A busy update lock may come free, so the handle stays open for
        // another close; a file whose bracket cannot begin at all (its
        // update counter unreadable, its header damaged) is let go of.
        if (rc == KR_NOTFOUND) return KR_BUSY;
        force_close(handle);
        handle->status = rc;
        return rc;
    }
    release_record_locks(handle);

    handle->iostatus = 0;
    // A read-only handle cannot write its header; a counter it changed in
    // memory must not keep it from closing.
    if (read_only(handle)) handle->hdrdirty = 0;
    int16_t rc = handle->hdrdirty ? header_update(handle) : int16_t{0};
    if (rc == 0) rc = close_buffers(handle);
    if (rc == 0) rc = jnl::close_commit(handle);
    if (rc != 0) {
        end_write_bracket(handle);
        handle->iostatus = rc;
        handle->status = KR_WRITEFAIL;
        // A failed write leaves the file open, so that closing again writes
        // the rest; after a failed sync the file refuses writes for good,
        // and only a close and reopen can tell what it holds.
        if (os::sync_failed(handle->fd)) {
            force_close(handle);
            if (!journaled) mark_write_cut_off(handle);
        }
        return KR_WRITEFAIL;
    }
    // A positive bracket status is a note (a compare under a type without
    // layout), no failure: the close goes on.
    rc = end_write_bracket(handle);
    if (rc < 0) return rc;
    release_share_slot(handle, handle->shrslot);
    handle->shrslot = -1;
    // The system lets go of the descriptor even when its close fails, so
    // the handle is closed either way.
    int16_t closed = close_file_of(handle);
    set_handle_state(handle, 'C');
    int16_t ended = end_cursors(handle);
    if (closed != 0) {
        handle->status = -1;
        return -1;
    }
    return ended;
}

int16_t make_root_leaf(NODEBUF* buffer) {
    std::memset(&buffer->image, 0, sizeof buffer->image);
    buffer->image.leftmost = 0;
    buffer->image.rightnde = -1;
    buffer->image.leftnde = -1;
    buffer->image.level = 0;
    buffer->image.nentries = 0;
    buffer->image.freebytes = KR_ENTRYAREA;
    return 0;
}

}  // namespace nol

extern "C" {

int16_t CRTNWRT(NODEBUF* buffer) {
    NOL_API_GUARD;
    return nol::make_root_leaf(buffer);
}

int16_t BCREATE(IDXFILE* handle, const char* name, char mode, int16_t byteorder,
                const KEYDESC* list) {
    NOL_API_GUARD;
    return nol::create_index(handle, name, mode, byteorder, list);
}

int16_t CCREATE(IDXFILE* handle, const char* name) {
    NOL_API_GUARD;
    return BCREATE(handle, name, 'E', 1, nullptr);
}

int16_t _BOPEN(IDXFILE* handle, const char* name, char mode, int16_t access) {
    NOL_API_GUARD;
    return nol::open_sequence(handle, name, mode, access);
}

int16_t BOPEN(IDXFILE* handle, const char* name, char mode, int16_t access,
              const KEYDESC* list) {
    NOL_API_GUARD;
    return nol::open_index(handle, name, mode, access, list);
}

int16_t COPEN(IDXFILE* handle, const char* name) {
    NOL_API_GUARD;
    return BOPEN(handle, name, 'E', 2, nullptr);
}

int16_t MCLOSE(IDXFILE* handle) {
    NOL_API_GUARD;
    return nol::close_index(handle);
}

}  // extern "C"
