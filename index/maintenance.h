// The maintenance work on whole index files: building a file anew from
// the leaves of another, walking a file for items whose pieces are out of
// order, converting files of the earlier layout, and putting a rebuilt
// file in the place of the one it replaces. The exported calls are thin
// forms of these; the tool and the database rebuild use them directly for
// the counts and the notes they report.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nol {

// One entry a copy met and did not take as it stood.
struct EntryNote {
    enum class Kind {
        Conflict,  // same key number, key, record value and piece as one
                   // copied before, other data: the one copied first is kept
        Damaged,   // a leaf's entry chain broke here; the rest of the leaf is lost
    };
    Kind kind = Kind::Conflict;
    int32_t slot = -1;  // node slot of the old file
    int16_t status = 0; // Damaged: why the leaf was abandoned
    uint8_t keynum = 0;
    std::vector<uint8_t> key;
    int32_t rcval = 0;
    uint8_t dbyte = 0;
    std::vector<uint8_t> kept_data;     // Conflict: the data in the new file
    std::vector<uint8_t> dropped_data;  // Conflict: the data not copied
};

struct CopyStats {
    int64_t entries = 0;      // entries inserted
    int64_t duplicates = 0;   // exact copies of an entry already inserted, skipped
    int64_t conflicts = 0;    // entries differing from an inserted one in data only
    int64_t bad_leaves = 0;   // leaves abandoned at a damaged entry
    std::vector<EntryNote> notes;  // the first kMaxNotes conflicts and damaged leaves
    static constexpr size_t kMaxNotes = 100;
};

// Inserts one leaf entry (sound, in the handle's byte order, with keylen
// key bytes) unless the file holds its piece already: an identical entry
// is counted as a duplicate, one with other data as a conflict. `slot`
// only labels the notes.
int16_t copy_entry(IDXFILE* handle, const uint8_t* entry, int keylen, CopyStats* stats,
                   int32_t slot);

// ADDALL with its counts: copies the entries of a leaf image (header in
// the machine's order, entries as stored in a file of the handle's byte
// order) into the open file of `handle`. `slot` only labels the notes.
int16_t copy_leaf(const NODEIMAGE* leaf, IDXFILE* handle, CopyStats* stats, int32_t slot = -1);

struct BuildOptions {
    const KEYDESC* list = nullptr;  // key descriptions of the new file, or from the old header
    // Before each node slot of the old file is copied: a status other than
    // 0 ends the build there (the new file is closed) with that status.
    std::function<int16_t()> before_slot;
    // Before each node slot of the old file: slots read so far (1, 2, ...)
    // and the slots the old file holds.
    std::function<void(int64_t slot, int64_t slots)> progress;
};

// What a file looked like when a rebuild read it: its update counter as
// stored and its length. A replacement is refused when either changed.
struct FileStamp {
    uint8_t updcount[4] = {};
    int64_t size = -1;
};

struct BuildStats : CopyStats {
    int64_t slots = 0;        // node slots read from the old file
    int64_t leaves = 0;       // of which leaves
    int32_t nodes_after = 0;  // node slots of the new file
    int16_t first_failure = 0;  // of a copy, else of the close
    FileStamp old_stamp;      // the old file as its header was read
};

// CBUILD with its counts. The old file is only read; the new one must not
// exist. 0, -10 (old file not opened, or its header not read: nothing is
// created then), -11, or the last failure of a copy or of the close.
int16_t bulk_build(const char* old_name, const char* new_name, const BuildOptions& options,
                   BuildStats* stats);

// One item whose pieces are not numbered 0, 1, 2, ... in order: its
// remaining pieces joined in order (at most the walk's buffer).
struct DamagedItem {
    uint8_t keynum = 0;
    uint8_t keytype = 0;
    std::vector<uint8_t> key;
    int32_t rcval = 0;
    std::vector<uint8_t> data;
    int pieces = 0;          // remaining pieces
    bool truncated = false;  // more data remained than the buffer holds
};

struct WalkStats {
    int64_t items = 0;          // items walked, damaged ones included
    int64_t damaged = 0;        // items with pieces out of order
    int64_t failed_steps = 0;   // steps that failed with another status
    int16_t last_failure = 0;
};

// The walk of CCHECK: every key number 1..30 of an open file through the
// cursor calls. Each damaged item goes to `found`, all its remaining
// pieces joined. A step that fails is passed by value once; a second
// failure in a row ends that key number. `progress` gets the key number.
WalkStats walk_items(IDXFILE* handle, const std::function<void(const DamagedItem&)>& found,
                     const std::function<void(int keynum)>& progress = {});

// CCHECK with its counts: `name` opened alone and read only, each damaged
// item copied into the new side file and handed to `found`.
int16_t check_pieces(const char* name, const char* sidename,
                     const std::function<void(const DamagedItem&)>& found,
                     const std::function<void(int keynum)>& progress, WalkStats* stats);

// The data buffer of the walk: the longest item data there is.
inline constexpr int kWalkBuffer = 0x7A00;  // 31232

// The key description list of key numbers 1..25 with a file's key types
// as they stand, and the byte order of its marker: 1, 2 for a high-first
// marker, else 3.
struct KeyList {
    KEYDESC entries[KR_MAXKEYNUM + 1];
};
KeyList key_list_of(const uint8_t* keytypes);
int16_t byte_order_of(const uint8_t* marker);

// What a look at a finished file found: it opened alone and read only,
// its tree sound, and the walk of every key number.
struct Inspection {
    int16_t status = 0;  // 0 opened, sound and closed; else why not
    std::string fault;   // the first fault of an unsound tree
    WalkStats walk;      // items with pieces missing are counted, not faults
    int32_t nodes = 0;
    uint8_t keytypes[32] = {};
};
Inspection inspect_file(const char* name, const std::function<void(const DamagedItem&)>& found,
                        const std::function<void(int keynum)>& progress = {});

// Earlier layout conversion with its counts.
int16_t convert_file(const char* old_name, const char* new_name, CopyStats* stats,
                     const std::function<void(int64_t slot, int64_t slots)>& progress = {});

// The temporary name a rebuilt file is written under: the name with the
// extension (from the last '.' after the last '/') replaced by ".$$$", or
// ".$$$" appended. Empty when the result would not fit a file name.
std::string temp_name_for(const std::string& name);

// Removes a left-over file of that name: 0, or -11 when it stays.
int16_t clear_temp_file(const std::string& temp);

// The stamp of a file now; size -1 when it cannot be read.
FileStamp stamp_of(const std::string& name);

// Puts the finished file `temp` in the place of `target` so that a crash
// at any point leaves one of the two whole under target's name: temp is
// synced, checked by `verify` (0 = fit), then, while target is held open
// exclusively and still matches `before` (when given), renamed over it in
// one step, and the directory synced. On failure target is unchanged and
// temp stays. 0; -10 target cannot be held; -102 target changed since
// `before`; -4 a sync or the rename failed; or verify's status.
int16_t replace_file(const std::string& target, const std::string& temp,
                     const std::function<int16_t()>& verify, const FileStamp* before = nullptr);

}  // namespace nol
