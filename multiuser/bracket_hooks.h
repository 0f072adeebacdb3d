// Where the access brackets and the commit of a file join the layers below
// them: every call that touches a file (storage's open and close, the
// node cache, the engine's adds and deletes, the index calls) runs inside
// a bracket, and the node cache checks its buffers against the file's
// update counter. The exported names (STRTREAD ...) are shims over these.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol {

// STRTOPEN / ENDOPEN, STRTREAD / ENDREAD, STRTWRIT / ENDWRIT. A start
// gives 0 or -102 (and the mark's write status for STRTWRIT in mode 4);
// an end gives the deferred status, the flush's or the unlock's.
int16_t start_open_bracket(IDXFILE* handle);
int16_t end_open_bracket(IDXFILE* handle);
int16_t start_read_bracket(IDXFILE* handle);
int16_t end_read_bracket(IDXFILE* handle);
int16_t start_write_bracket(IDXFILE* handle);
// A write bracket's outermost end puts back what the bracket changed when
// `call_status` (the call's result so far) or the end itself is a failure.
int16_t end_write_bracket(IDXFILE* handle, int16_t call_status = 0);

// Mode 4: sets the write-in-progress word of the file of a handle let go
// (its descriptor closed) without its changes written after a failed
// sync, so that openers refuse the file. Through a descriptor of its own.
void mark_write_cut_off(IDXFILE* handle);

// FGOODBUFS: 0 while the handle's cached nodes are the file's, -1 once
// another program changed the file (positions then marked stale).
int16_t validate_buffers(IDXFILE* handle);
// MHDRUPDTE: run after each node write-back. 0.
int16_t after_write_back(IDXFILE* handle);
// CFLUSH of an exclusive file: the header and every dirty node written,
// the file committed. 0 or the first failure.
int16_t write_back_all(IDXFILE* handle);
// UPDDISK: commits the file (data and length) to disk.
int16_t commit_file(IDXFILE* handle);
// SETHDRINFO: shared mode, the header read into the handle.
int16_t reread_header(IDXFILE* handle);
// READUPD: shared mode, waits while the disk-update word is set.
int16_t wait_disk_mark(IDXFILE* handle);
// Whether the disk-update word is set: a program commits by closing and
// opening the file again, and its share byte may be free for a moment.
bool commit_under_way(IDXFILE* handle);
// READWRT: -40 when the write-in-progress word is set.
int16_t check_write_mark(IDXFILE* handle);

// SETSHRBYTE: shared mode only (exclusive: 0, nothing done), the lowest
// free share slot taken into shrslot; -1 (shrslot -1) when all are held.
int16_t take_share_slot(IDXFILE* handle);
// CLRSHRBYTE: a slot's share byte released; -1 when it was not held here.
int16_t release_share_slot(IDXFILE* handle, int slot);
// MTSTOS: byte locking and sharing exist (system 3.10 on).
bool system_has_sharing();

}  // namespace nol
