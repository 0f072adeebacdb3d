// The journaled writes of an index file handle: while a handle's journal is
// on, nothing the handle writes to its index file goes there at once. Node
// slots and the header are gathered in memory (reads of them see the
// gathered image), then a commit appends them to the journal in one synced
// write and only then writes them to the index file, unsynced. A checkpoint
// syncs the index file and resets the journal.
//
// Commit points: the end of the outermost write bracket in shared mode and
// in write-back modes 3 and 4; a flush and the close in every mode (modes
// 0, 1 and 2 of an exclusive file have no other: they write back later
// anyway, so their commit takes what the period changed as one).
//
// The marker words while a journal is on:
// - 1010 holds 13245 while the journal holds a commit not yet checkpointed
//   (set, and synced, after the first commit of a period; cleared, and
//   synced, before the journal is reset), and 1012..1015 the journal's salt
//   of that period, which tells that the journal is this file's. A program
//   that does not know the journal refuses such a file (-40); one that
//   does replays the journal. In a shared file 1016..1019 then hold where
//   the journal ends (low byte first), written with the clearing of 1020
//   at the end of each commit: the shared journal keeps its length, so a
//   commit's sync writes data only, and the next writer finds the end there.
// - 1020 holds kApplying (shared mode only) from before a commit is
//   appended until its images are all in the index file. Taking the update
//   lock and finding it there means the writer died on the way, or its
//   journal's sync failed (the commit may lie whole in the journal): the
//   taker replays the journal before it reads anything.
#pragma once

#include <noldb3.h>

#include <cstdint>

namespace nol::jnl {

// The disk-update word's value while a commit is applied; any program that
// waits for the word (13245) does not wait for this one.
inline constexpr uint16_t kApplying = 0x4A41;

// Whether the handle's writes go through its journal.
bool on(const IDXFILE* handle);
// Whether a commit ends each outermost write bracket of the handle.
bool commits_per_bracket(const IDXFILE* handle);
// A commit or an apply failed for good (a sync of the journal failed, or
// the index file took a committed image only in part): the handle writes
// nothing more until it is opened again, which replays the journal.
bool failed(const IDXFILE* handle);

// The file layer's hooks: a write of a node slot or of the header is
// gathered (true), and a read is answered from what is gathered (true, the
// status in *rc) where it covers the read; false: the file does the I/O.
bool gather(IDXFILE* handle, int64_t pos, const void* bytes, uint32_t count);
bool overlay(IDXFILE* handle, int64_t pos, void* bytes, uint32_t count, int16_t* rc);
// A new zero-filled node slot: written to the file at once, so that a
// full disk shows where the file grows, and gathered too, so that the
// commit makes it durable with the header that counts it.
int16_t grow(IDXFILE* handle, int32_t slot, const void* zeros);
// Whether a deferred mode's period has gathered so many node images that
// it should end in a commit now: its images stay in memory until then.
bool period_full(const IDXFILE* handle);
// Where the file will end once what is gathered is written: past its
// highest gathered node slot (0 without one).
int64_t gathered_end(const IDXFILE* handle);

// Commits what is gathered: 0 once it is durable and in the index file.
// On failure *durable tells whether the commit counts all the same: its
// images are in the journal but maybe not all in the file; they stay
// gathered, and a caller that reports the failure commits the state
// before them again.
int16_t commit(IDXFILE* handle, bool* durable);
// The handle writes nothing more (failed()).
void fail(IDXFILE* handle);
// Forgets what is gathered: the index file keeps what it holds.
void drop(IDXFILE* handle);

// Open, after the open bracket began: a journal left beside the file that
// belongs to it is replayed onto it, the file synced and the journal
// reset. 0, or a failure of that. A read-only open cannot replay; *whole
// tells it that the file is whole all the same (a shared file whose
// writers are alive), so the word at 1010 does not refuse it.
int16_t recover(IDXFILE* handle, bool* whole);
// Open, at its end: the handle's journal, made or reset as needed.
int16_t attach(IDXFILE* handle);
// Close: commits what is left, checkpoints and lets the journal go.
int16_t close_commit(IDXFILE* handle);
// A handle let go without its close: its journal is closed as it stands.
void detach(const IDXFILE* handle);
// Create: a journal beside a file that did not exist belongs to none.
void remove_orphan(const char* index_name);

// Shared mode, the update lock just taken: reads the update counter (0 when
// it cannot be read) and, when the disk-update word shows a commit that was
// cut off, first brings the file to its last committed state. One read, as
// the counter alone would cost.
int32_t counter_at_lock(IDXFILE* handle, int16_t* rc);
// The same for a shared handle whose own journal is off: before it writes
// the file directly, the commits of others still in the journal are
// checkpointed (or, cut off, laid), since a later replay of them would
// lay older images over what it writes.
int32_t counter_at_lock_unjournaled(IDXFILE* handle, int16_t* rc);

// CSETJRNL.
int16_t set_journal(IDXFILE* handle, int16_t on);

}  // namespace nol::jnl
