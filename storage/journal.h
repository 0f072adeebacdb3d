// The journal: a redo log beside an index file that makes a write call's
// changes reach the file all or nothing across a power cut or a crash.
//
// How it is used. A commit (the end of the outermost write bracket; in
// write-back mode 0 a flush or close) appends the new image of every node
// slot and of block 0 that the commit changes, then a commit record, in one
// write, and syncs the journal once: from then on the commit is durable.
// Only then are the same images written to the index file, which is not
// synced. A checkpoint (when the journal has grown past a limit, and at
// close) syncs the index file and then resets the journal (new salt,
// header rewritten and synced), so two syncs per checkpoint and one per
// commit. Recovery replays every whole commit in order onto the index file
// (the images are new images, so applying one twice does no harm), syncs
// it and resets the journal; a record cut short or with a bad checksum ends
// the replay, and the records after the last whole commit are dropped: that
// commit never returned.
//
// A redo log rather than an undo log: an undo log must be synced before
// the index file is touched and the index file synced before the commit
// returns, two syncs per commit where this needs one, the same count the
// write-back modes spend today.
//
// On-disk layout, all numbers low byte first whatever the index file's
// order; the images are the index file's bytes as they go to it.
//
//   header, kHeaderLen bytes at offset 0:
//     0  magic "NOLJRNL1"       8 bytes
//     8  version (1)            u32
//    12  header length (64)     u32
//    16  salt                   u32  changes at every reset
//    20  period                 u32  resets since the journal was made
//    24  device of the index    u64  the index file's identity:
//    32  inode of the index     u64    the file system's numbers for it,
//    40  base update counter    u32    its header's update counter at the
//    44  byte order marker      4 b    reset, and its marker
//    48  node length (1024)     u32
//    52  base header checksum   u32    and the checksum of its header
//    56  reserved (0)           4 bytes
//    60  checksum of 0..59      u32
//   then records, each a kRecordHeadLen head and its payload:
//     0  kind                   u32  1 node slot, 2 block 0, 3 commit
//     4  salt                   u32  the header's; another ends the replay
//     8  commit number          u32  1 for the first commit after a reset
//    12  slot                   i32  node number; -1 for block 0 and commit
//    16  payload length         u32  1024 for a node, 1..1024 for block 0
//                                    (its first bytes), 0 for a commit
//    20  records                u32  commit: node and block 0 records in it
//    24  update counter         u32  commit: the counter the commit leaves
//    28  checksum               u32  of bytes 0..27 and the payload
//
// The checksum is CRC-32 (the polynomial of zlib) seeded with the salt, so
// a record left from an earlier period never passes under a new header.
// A reset is synced before any record of the new period is written: a
// prefix of an old period replayed over a checkpointed file would put older
// images back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace nol {

namespace journal {

// Appended to the index file's name.
inline constexpr char kSuffix[] = ".jnl";

inline constexpr char kMagic[8] = {'N', 'O', 'L', 'J', 'R', 'N', 'L', '1'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kNodeLen = 1024;
// Growth of a journal that keeps its length (Journal::reuse_space).
inline constexpr int64_t kGrowStep = int64_t{1} << 20;

// Header offsets.
inline constexpr size_t kHdrMagic = 0;
inline constexpr size_t kHdrVersion = 8;
inline constexpr size_t kHdrLength = 12;
inline constexpr size_t kHdrSalt = 16;
inline constexpr size_t kHdrPeriod = 20;
inline constexpr size_t kHdrDevice = 24;
inline constexpr size_t kHdrInode = 32;
inline constexpr size_t kHdrBaseUpd = 40;
inline constexpr size_t kHdrByteOrder = 44;
inline constexpr size_t kHdrNodeLen = 48;
inline constexpr size_t kHdrBaseCrc = 52;
inline constexpr size_t kHdrReserved = 56;
inline constexpr size_t kHdrChecksum = 60;
inline constexpr size_t kHeaderLen = 64;
static_assert(kHdrVersion == kHdrMagic + sizeof kMagic && kHdrLength == kHdrVersion + 4);
static_assert(kHdrSalt == kHdrLength + 4 && kHdrPeriod == kHdrSalt + 4);
static_assert(kHdrDevice == kHdrPeriod + 4 && kHdrInode == kHdrDevice + 8);
static_assert(kHdrBaseUpd == kHdrInode + 8 && kHdrByteOrder == kHdrBaseUpd + 4);
static_assert(kHdrNodeLen == kHdrByteOrder + 4 && kHdrBaseCrc == kHdrNodeLen + 4);
static_assert(kHdrReserved == kHdrBaseCrc + 4);
static_assert(kHdrChecksum == kHdrReserved + 4 && kHeaderLen == kHdrChecksum + 4);

// Record head offsets.
inline constexpr size_t kRecKind = 0;
inline constexpr size_t kRecSalt = 4;
inline constexpr size_t kRecCommit = 8;
inline constexpr size_t kRecSlot = 12;
inline constexpr size_t kRecLength = 16;
inline constexpr size_t kRecRecords = 20;
inline constexpr size_t kRecUpdcount = 24;
inline constexpr size_t kRecChecksum = 28;
inline constexpr size_t kRecordHeadLen = 32;
static_assert(kRecSalt == kRecKind + 4 && kRecCommit == kRecSalt + 4);
static_assert(kRecSlot == kRecCommit + 4 && kRecLength == kRecSlot + 4);
static_assert(kRecRecords == kRecLength + 4 && kRecUpdcount == kRecRecords + 4);
static_assert(kRecChecksum == kRecUpdcount + 4 && kRecordHeadLen == kRecChecksum + 4);
static_assert(kHeaderLen % 8 == 0 && kRecordHeadLen % 8 == 0);

enum class Kind : uint32_t { Node = 1, Block0 = 2, Commit = 3 };

// Where a record's image goes in the index file.
inline constexpr int64_t kBlock0Offset = 0;
inline int64_t slot_offset(int32_t slot) { return int64_t{kNodeLen} * (int64_t{slot} + 1); }

// CRC-32 of `bytes` continuing from `crc` (0 to start).
uint32_t checksum(uint32_t crc, std::span<const uint8_t> bytes);
// The same by the tables alone, whatever the processor offers.
uint32_t checksum_by_tables(uint32_t crc, std::span<const uint8_t> bytes);

// The journal's name for an index file.
std::string name_for(const std::string& index_name);

struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t base_updcount = 0;
    uint8_t byteorder[4] = {};
    uint32_t base_crc = 0;  // checksum of the index file's header at the reset
    bool operator==(const Identity&) const = default;
};

// One image of a replayed commit.
struct Image {
    Kind kind;
    int32_t slot;  // -1 for block 0
    std::vector<uint8_t> bytes;
    int64_t offset() const { return kind == Kind::Block0 ? kBlock0Offset : slot_offset(slot); }
};

// Records laid out for one append: each a head and its payload, the head's
// kind, slot and length set when laid, the rest when the commit seals them.
// Grows without clearing what it adds, since every payload is written over.
class Records {
public:
    // A node record for `slot`; its payload's place, uninitialised.
    uint8_t* lay_node(int32_t slot);
    // A block 0 record of `bytes` (at most a node's length of them).
    void lay_block0(std::span<const uint8_t> bytes);
    // The commit record that ends them.
    void lay_commit() { lay(Kind::Commit, -1, 0); }
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    // Drops the records from byte `size` on.
    void cut(size_t size) { size_ = size < size_ ? size : size_; }
    void clear() { size_ = 0; }

private:
    uint8_t* lay(Kind kind, int32_t slot, uint32_t length);

    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

inline constexpr size_t kNodeRecordLen = kRecordHeadLen + kNodeLen;

struct Replayed {
    uint32_t commits = 0;   // whole commits handed to the caller
    uint32_t images = 0;
    uint32_t updcount = 0;  // the last whole commit's counter; 0 without one
    bool torn = false;      // records after the last whole commit were dropped
    int64_t end = 0;        // offset after the last whole commit
};

}  // namespace journal

// An open journal file. Its I/O goes through the platform layer, so the
// test seam sees and can fail every read, write and sync. Status results:
// 0; -1 the file could not be opened or made; -4 a write or sync failed;
// -9 a read failed; -5 no valid header.
class Journal {
public:
    Journal() = default;
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;
    ~Journal();

    // Opens the journal `name`, making an empty file when `create` is set
    // and there is none, and reads its header: valid() tells whether it
    // has one of this format (a torn or missing header holds no commit,
    // since a reset is synced before records follow it).
    int16_t open(const std::string& name, bool create);
    int16_t close();
    bool is_open() const { return fd_ >= 0; }
    bool valid() const { return valid_; }
    const journal::Identity& identity() const { return identity_; }
    uint32_t salt() const { return salt_; }
    uint32_t period() const { return period_; }
    // Where the next commit goes; the header's end after a reset.
    int64_t end() const { return end_; }
    // Whether the journal holds a commit of its period (as far as this
    // object knows: another program may have appended or reset since).
    bool holds_commits() const { return end_ > static_cast<int64_t>(journal::kHeaderLen); }
    // A sync of the journal failed: nothing written to it can be vouched for.
    bool broken() const;

    // Learns the journal as other programs may have left it: its header
    // (salt, period), its end and the next commit number. Cheap while the
    // journal ends with a whole commit (its last record head is read); a
    // tail that does not (an append cut off) is found by a scan and cut.
    // -5 without a valid header.
    int16_t refresh();
    // The same, taking `hint` for the end: it is taken when a commit record
    // of this period ends there and no record of the next commit follows,
    // so one read finds the end of a journal that keeps its length. Any
    // other hint (0: none) goes the way of refresh().
    int16_t refresh(int64_t hint);

    // A journal that keeps its length across resets and grows in steps of
    // kGrowStep, so that a commit overwrites bytes the file has and its
    // sync need not wait for a new length. Its end is then found from a
    // hint (above) or by the scan; one that does not keep it ends where
    // its last commit does.
    void reuse_space(bool on) { reuse_space_ = on; }
    // Gives back the length a large commit (a deferred mode's close) grew
    // a journal that holds no records to, beyond `keep` bytes.
    int16_t trim(int64_t keep);

    // Starts a new period: new salt, the header written for `identity`
    // and synced; the records after it no longer count.
    int16_t reset(const journal::Identity& identity);

    // Gathers an image for the next commit (in memory; nothing is written).
    void add_node(int32_t slot, std::span<const uint8_t, journal::kNodeLen> image);
    void add_block0(std::span<const uint8_t> bytes);
    size_t pending() const { return pending_; }
    // Appends the gathered images and the commit record in one write at
    // end() and syncs: 0 once the commit is durable. On failure nothing
    // counts as committed and the images stay gathered.
    int16_t commit(uint32_t updcount);
    // The same for the `count` records a caller laid in *records, followed
    // by a block 0 record of `block0` unless it is empty: their heads are
    // sealed for this commit, and *records ends as it began, the payloads
    // untouched, whatever the outcome.
    int16_t commit(journal::Records* records, uint32_t count, std::span<const uint8_t> block0,
                   uint32_t updcount);
    // Drops the gathered images.
    void discard();

    // Hands every whole commit's images, in order, to `apply`; a failure
    // from it ends the replay with its status. Needs a valid header.
    int16_t replay(const std::function<int16_t(const journal::Image&)>& apply,
                   journal::Replayed* out);

private:
    int16_t read_header();
    // The end by the scan of every record (refresh() without a hint).
    int16_t find_end();

    int fd_ = -1;
    bool valid_ = false;
    journal::Identity identity_;
    uint32_t salt_ = 0;
    uint32_t period_ = 0;
    int64_t end_ = journal::kHeaderLen;
    uint32_t next_commit_ = 1;
    journal::Records buffer_;  // gathered records
    size_t pending_ = 0;
    bool reuse_space_ = false;
    int64_t allocated_ = 0;  // the file's length, while reuse_space_
};

}  // namespace nol
