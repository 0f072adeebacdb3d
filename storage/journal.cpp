// The journal's file layer: its name, header, records, commit, replay and
// reset. What a commit holds and when it is made is the brackets' matter.
#include "storage/journal.h"

#include <noldb3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "platform/platform.h"
#include "storage/byteorder.h"

namespace nol {
namespace journal {
std::string name_for(const std::string& index_name) { return index_name + kSuffix; }

}  // namespace journal

namespace {

using namespace journal;

void put64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A record's checksum: its head up to the checksum and its payload, under
// the period's salt.
uint32_t record_checksum(uint32_t salt, const uint8_t* head, std::span<const uint8_t> payload) {
    uint8_t seed[4];
    store_le32(seed, salt);
    uint32_t crc = checksum(0, seed);
    crc = checksum(crc, std::span<const uint8_t>(head, kRecChecksum));
    return checksum(crc, payload);
}

// Whether `head` is a whole commit record of the period of `salt`.
bool is_commit_head(const uint8_t* head, uint32_t salt) {
    return load_le32(head + kRecKind) == static_cast<uint32_t>(Kind::Commit) &&
           load_le32(head + kRecSalt) == salt && load_le32(head + kRecLength) == 0 &&
           static_cast<int32_t>(load_le32(head + kRecSlot)) == -1 &&
           load_le32(head + kRecChecksum) == record_checksum(salt, head, {});
}

// Seals the head of a record laid by Records for commit `commit`.
void seal_record(uint8_t* head, uint32_t salt, uint32_t commit, uint32_t records,
                 uint32_t updcount) {
    store_le32(head + kRecSalt, salt);
    store_le32(head + kRecCommit, commit);
    store_le32(head + kRecRecords, records);
    store_le32(head + kRecUpdcount, updcount);
    const uint32_t length = load_le32(head + kRecLength);
    store_le32(head + kRecChecksum,
               record_checksum(salt, head, std::span<const uint8_t>(head + kRecordHeadLen, length)));
}

int16_t write_at(int fd, int64_t at, const void* bytes, size_t count) {
    if (os::seek(fd, at, os::Whence::Start) != at) return KR_WRITEFAIL;
    const int32_t n = os::write(fd, bytes, static_cast<uint32_t>(count));
    if (n < 0) return KR_WRITEFAIL;
    return n == static_cast<int32_t>(count) ? 0 : int16_t{KR_DISKFULL};
}

// One write of `count` zeros. Taken from memory the process never wrote,
// which the system backs with its zero page: a growth step of the journal
// costs no clearing and no page faults of its own.
int16_t write_zeros(int fd, int64_t at, size_t count) {
    static uint8_t* const step = static_cast<uint8_t*>(std::calloc(kGrowStep, 1));
    if (count <= static_cast<size_t>(kGrowStep) && step != nullptr)
        return write_at(fd, at, step, count);
    const std::unique_ptr<void, decltype(&std::free)> zeros(std::calloc(count, 1), &std::free);
    return zeros != nullptr ? write_at(fd, at, zeros.get(), count) : int16_t{KR_WRITEFAIL};
}

// 0 with all `count` bytes; 1 when the file ends first; -9 on a failure.
int16_t read_at(int fd, int64_t at, void* bytes, size_t count) {
    if (os::seek(fd, at, os::Whence::Start) != at) return KR_SHORTREAD;
    const int32_t n = os::read(fd, bytes, static_cast<uint32_t>(count));
    if (n < 0) return KR_SHORTREAD;
    return static_cast<size_t>(n) == count ? 0 : 1;
}

uint32_t fresh_salt() {
    std::random_device device;
    return device();
}

}  // namespace

namespace journal {

uint8_t* Records::lay(Kind kind, int32_t slot, uint32_t length) {
    const size_t need = size_ + kRecordHeadLen + length;
    if (need > capacity_) {
        const size_t capacity = std::max(need, 2 * capacity_ + kNodeRecordLen);
        auto bytes = std::make_unique_for_overwrite<uint8_t[]>(capacity);
        if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
        bytes_ = std::move(bytes);
        capacity_ = capacity;
    }
    uint8_t* head = bytes_.get() + size_;
    store_le32(head + kRecKind, static_cast<uint32_t>(kind));
    store_le32(head + kRecSlot, static_cast<uint32_t>(slot));
    store_le32(head + kRecLength, length);
    size_ = need;
    return head + kRecordHeadLen;
}

uint8_t* Records::lay_node(int32_t slot) { return lay(Kind::Node, slot, kNodeLen); }

void Records::lay_block0(std::span<const uint8_t> bytes) {
    const size_t length = std::min<size_t>(bytes.size(), kNodeLen);
    std::memcpy(lay(Kind::Block0, -1, static_cast<uint32_t>(length)), bytes.data(), length);
}

}  // namespace journal

Journal::~Journal() { close(); }

int16_t Journal::open(const std::string& name, bool create) {
    close();
    if (create && !os::file_exists(name.c_str())) {
        // Made alone, then opened as every program opens it.
        const int made = os::create_file(name.c_str(), true);
        if (made >= 0) os::close_file(made);
    }
    fd_ = os::open_file(name.c_str(), os::Access::ReadWrite, os::Share::Shared);
    if (fd_ < 0) return -1;
    allocated_ = std::max<int64_t>(0, os::seek(fd_, 0, os::Whence::End));
    const int16_t rc = read_header();
    if (rc < 0 && rc != KR_BADHEADER) {
        close();
        return rc;
    }
    return 0;
}

int16_t Journal::close() {
    discard();
    valid_ = false;
    if (fd_ < 0) return 0;
    const int rc = os::close_file(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : -1;
}

int16_t Journal::read_header() {
    valid_ = false;
    end_ = kHeaderLen;
    next_commit_ = 1;
    uint8_t h[kHeaderLen];
    const int16_t rc = read_at(fd_, 0, h, sizeof h);
    if (rc < 0) return rc;
    if (rc != 0 || std::memcmp(h + kHdrMagic, kMagic, sizeof kMagic) != 0 ||
        load_le32(h + kHdrVersion) != kVersion || load_le32(h + kHdrLength) != kHeaderLen ||
        load_le32(h + kHdrNodeLen) != kNodeLen ||
        load_le32(h + kHdrChecksum) != checksum(0, std::span<const uint8_t>(h, kHdrChecksum)))
        return KR_BADHEADER;
    salt_ = load_le32(h + kHdrSalt);
    period_ = load_le32(h + kHdrPeriod);
    identity_.device = get64(h + kHdrDevice);
    identity_.inode = get64(h + kHdrInode);
    identity_.base_updcount = load_le32(h + kHdrBaseUpd);
    std::memcpy(identity_.byteorder, h + kHdrByteOrder, 4);
    identity_.base_crc = load_le32(h + kHdrBaseCrc);
    valid_ = true;
    return 0;
}

int16_t Journal::reset(const Identity& identity) {
    if (fd_ < 0) return -1;
    const uint32_t salt = valid_ ? salt_ + 1 : fresh_salt();
    const uint32_t period = valid_ ? period_ + 1 : 0;
    uint8_t h[kHeaderLen] = {};
    std::memcpy(h + kHdrMagic, kMagic, sizeof kMagic);
    store_le32(h + kHdrVersion, kVersion);
    store_le32(h + kHdrLength, kHeaderLen);
    store_le32(h + kHdrSalt, salt);
    store_le32(h + kHdrPeriod, period);
    put64(h + kHdrDevice, identity.device);
    put64(h + kHdrInode, identity.inode);
    store_le32(h + kHdrBaseUpd, identity.base_updcount);
    std::memcpy(h + kHdrByteOrder, identity.byteorder, 4);
    store_le32(h + kHdrNodeLen, kNodeLen);
    store_le32(h + kHdrBaseCrc, identity.base_crc);
    store_le32(h + kHdrChecksum, checksum(0, std::span<const uint8_t>(h, kHdrChecksum)));
    // Once the new header is written the old records no longer count, so
    // the journal counts as holding none whatever the write's outcome.
    discard();
    valid_ = false;
    int16_t rc = write_at(fd_, 0, h, sizeof h);
    // The old period's records no longer count; unless the length is kept
    // they go, so that the journal's end is its length (refresh).
    if (rc == 0 && !reuse_space_ && os::truncate(fd_, kHeaderLen) != 0) rc = KR_WRITEFAIL;
    if (rc == 0 && os::sync_data(fd_) != 0) rc = KR_WRITEFAIL;
    if (rc != 0) return rc;
    salt_ = salt;
    period_ = period;
    identity_ = identity;
    end_ = kHeaderLen;
    next_commit_ = 1;
    valid_ = true;
    return 0;
}

int16_t Journal::trim(int64_t keep) {
    if (fd_ < 0 || !reuse_space_ || allocated_ <= keep || end_ != kHeaderLen) return 0;
    // Past the header lie only records of ended periods.
    if (os::truncate(fd_, kHeaderLen) != 0) return KR_WRITEFAIL;
    allocated_ = kHeaderLen;
    return 0;
}

bool Journal::broken() const { return fd_ >= 0 && os::sync_failed(fd_); }

int16_t Journal::refresh() {
    if (fd_ < 0) return -1;
    discard();
    if (int16_t rc = read_header(); rc != 0) return rc;
    const int64_t size = os::seek(fd_, 0, os::Whence::End);
    if (size < 0) return KR_SHORTREAD;
    // Another program's close may have given length back.
    allocated_ = size;
    if (size <= static_cast<int64_t>(kHeaderLen)) return 0;
    uint8_t head[kRecordHeadLen];
    int16_t got = 1;
    if (size >= static_cast<int64_t>(kHeaderLen + kRecordHeadLen))
        got = read_at(fd_, size - kRecordHeadLen, head, sizeof head);
    if (got < 0) return got;
    if (got == 0 && is_commit_head(head, salt_)) {
        end_ = size;
        next_commit_ = load_le32(head + kRecCommit) + 1;
        return 0;
    }
    // The journal does not end with a whole commit: find its last one.
    return find_end();
}

int16_t Journal::refresh(int64_t hint) {
    if (fd_ < 0) return -1;
    if (hint < static_cast<int64_t>(kHeaderLen + kRecordHeadLen)) return refresh();
    discard();
    if (int16_t rc = read_header(); rc != 0) return rc;
    // The commit record that ends at the hint, and what follows it.
    const int64_t from = hint - kRecordHeadLen;
    uint8_t heads[2 * kRecordHeadLen];
    if (os::seek(fd_, from, os::Whence::Start) != from) return KR_SHORTREAD;
    const int32_t n = os::read(fd_, heads, sizeof heads);
    if (n < 0) return KR_SHORTREAD;
    // Less than asked for is a read that failed, unless the file ends there.
    if (n < static_cast<int32_t>(sizeof heads) && os::seek(fd_, 0, os::Whence::End) != from + n)
        return KR_SHORTREAD;
    if (n < static_cast<int32_t>(kRecordHeadLen) || !is_commit_head(heads, salt_)) return find_end();
    const uint32_t commit = load_le32(heads + kRecCommit);
    const uint8_t* next = heads + kRecordHeadLen;
    if (n == static_cast<int32_t>(sizeof heads) && load_le32(next + kRecSalt) == salt_ &&
        load_le32(next + kRecCommit) == commit + 1)
        return find_end();  // a writer that leaves no hint appended after it
    end_ = hint;
    next_commit_ = commit + 1;
    allocated_ = std::max(allocated_, from + n);
    return 0;
}

int16_t Journal::find_end() {
    Replayed r;
    int16_t rc = replay([](const Image&) { return int16_t{0}; }, &r);
    if (rc != 0) return rc;
    // A torn tail stays where the length is kept: its records carry the
    // number of the commit that is written over it next, which no replay
    // expects again after that commit.
    if (reuse_space_) return 0;
    if (os::truncate(fd_, end_) != 0) return KR_WRITEFAIL;
    allocated_ = end_;
    return 0;
}

void Journal::add_node(int32_t slot, std::span<const uint8_t, kNodeLen> image) {
    std::memcpy(buffer_.lay_node(slot), image.data(), kNodeLen);
    ++pending_;
}

void Journal::add_block0(std::span<const uint8_t> bytes) {
    buffer_.lay_block0(bytes);
    ++pending_;
}

void Journal::discard() {
    buffer_.clear();
    pending_ = 0;
}

int16_t Journal::commit(uint32_t updcount) {
    const int16_t rc = commit(&buffer_, static_cast<uint32_t>(pending_), {}, updcount);
    if (rc == 0) discard();
    return rc;
}

int16_t Journal::commit(Records* records, uint32_t count, std::span<const uint8_t> block0,
                        uint32_t updcount) {
    if (fd_ < 0 || !valid_) return -1;
    const size_t gathered = records->size();
    if (!block0.empty()) {
        records->lay_block0(block0);
        ++count;
    }
    records->lay_commit();
    // Every head is sealed now: another program's commits since the
    // records were laid move the commit number, its reset the salt.
    for (size_t at = 0; at < records->size();) {
        uint8_t* h = records->data() + at;
        const bool last = at + kRecordHeadLen == records->size();
        seal_record(h, salt_, next_commit_, last ? count : 0, last ? updcount : 0);
        at += kRecordHeadLen + load_le32(h + kRecLength);
    }
    int16_t rc = 0;
    const int64_t need = end_ + static_cast<int64_t>(records->size());
    if (reuse_space_ && need > allocated_) {
        // Another program sharing the journal may have grown it.
        allocated_ = std::max(allocated_, os::seek(fd_, 0, os::Whence::End));
    }
    if (reuse_space_ && need > allocated_) {
        // Zeros hold no record of any period.
        const int64_t length = (need + kGrowStep - 1) / kGrowStep * kGrowStep;
        const int64_t from = std::max(allocated_, end_);
        rc = write_zeros(fd_, from, static_cast<size_t>(length - from));
        if (rc == 0) allocated_ = length;
    }
    if (rc == 0) rc = write_at(fd_, end_, records->data(), records->size());
    if (rc == 0 && os::sync_data(fd_) != 0) rc = KR_WRITEFAIL;
    const size_t written = records->size();
    records->cut(gathered);  // the block 0 and commit records go; the images stay
    if (rc != 0) return rc;
    end_ += static_cast<int64_t>(written);
    ++next_commit_;
    return 0;
}

int16_t Journal::replay(const std::function<int16_t(const Image&)>& apply, Replayed* out) {
    *out = {};
    out->end = kHeaderLen;
    if (fd_ < 0) return -1;
    if (!valid_) return KR_BADHEADER;
    int64_t at = kHeaderLen;
    uint32_t commit = 1;
    std::vector<Image> images;
    bool dropped = false;  // a record of this period ended the replay
    const int64_t size = os::seek(fd_, 0, os::Whence::End);
    for (;;) {
        uint8_t head[kRecordHeadLen] = {};
        int16_t rc = read_at(fd_, at, head, sizeof head);
        if (rc < 0) return rc;
        if (rc != 0) {
            // The file ends, perhaps inside a head: this period's, when
            // what is there of it carries the salt or too little to tell.
            const int64_t left = size - at;
            dropped = left > 0 && (left < int64_t{kRecSalt + 4} || load_le32(head + kRecSalt) == salt_);
            break;
        }
        const uint32_t kind = load_le32(head + kRecKind);
        const uint32_t length = load_le32(head + kRecLength);
        const auto slot = static_cast<int32_t>(load_le32(head + kRecSlot));
        const bool shape_ok =
            load_le32(head + kRecSalt) == salt_ && load_le32(head + kRecCommit) == commit &&
            ((kind == static_cast<uint32_t>(Kind::Node) && length == kNodeLen && slot >= 0) ||
             (kind == static_cast<uint32_t>(Kind::Block0) && length >= 1 && length <= kNodeLen &&
              slot == -1) ||
             (kind == static_cast<uint32_t>(Kind::Commit) && length == 0 && slot == -1));
        if (!shape_ok) {
            dropped = load_le32(head + kRecSalt) == salt_;
            break;
        }
        std::vector<uint8_t> payload(length);
        rc = read_at(fd_, at + static_cast<int64_t>(kRecordHeadLen), payload.data(), length);
        if (rc < 0) return rc;
        if (rc != 0 || load_le32(head + kRecChecksum) != record_checksum(salt_, head, payload)) {
            dropped = true;
            break;
        }
        at += static_cast<int64_t>(kRecordHeadLen + length);
        if (kind != static_cast<uint32_t>(Kind::Commit)) {
            images.push_back({static_cast<Kind>(kind), slot, std::move(payload)});
            continue;
        }
        if (load_le32(head + kRecRecords) != images.size()) {
            dropped = true;
            break;
        }
        for (const Image& image : images) {
            rc = apply(image);
            if (rc != 0) return rc;
        }
        out->images += static_cast<uint32_t>(images.size());
        ++out->commits;
        out->updcount = load_le32(head + kRecUpdcount);
        out->end = at;
        images.clear();
        ++commit;
    }
    // Records behind the last whole commit are a commit that never
    // returned; the next one is written over them.
    out->torn = dropped || !images.empty();
    end_ = out->end;
    next_commit_ = commit;
    discard();
    return 0;
}

}  // namespace nol
