// Gathering a journaled handle's writes, committing them through the
// journal, checkpoints, and the replay of a journal left by a crash.
#include "storage/journaled.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "multiuser/bracket_hooks.h"
#include "multiuser/lockbytes.h"
#include "platform/platform.h"
#include "storage/byteorder.h"
#include "storage/handle.h"
#include "storage/header.h"
#include "storage/journal.h"
#include "storage/layout.h"
#include "storage/library.h"
#include "storage/nodecache.h"

namespace nol::jnl {
namespace {

// A journal past this length is checkpointed after its next commit. Each
// checkpoint syncs every node slot written since the last one, scattered
// over the file, and three small writes: the longer the period, the more
// of those slots were written more than once (the upper levels, leaves met
// again), and the fewer such syncs a commit pays for.
constexpr int64_t kCheckpointBytes = int64_t{16} << 20;
// What a journal that holds no records may keep of its length at a close.
constexpr int64_t kKeptBytes = (int64_t{4} << 20) + journal::kGrowStep;

// The update counter and the disk-update word in one read.
constexpr int64_t kLockReadAt = offsetof(IDXHEADER, updcount);
constexpr uint32_t kLockReadLen = KR_DISKMARK + 2 - kLockReadAt;

// A deferred mode's period ends in a commit once it has gathered this many
// node images (16 MiB): a long run of writes through a small cache would
// otherwise keep every node it wrote back in memory until its flush.
constexpr size_t kPeriodNodes = 16384;

// At most this many node images go in one write of a commit.
constexpr size_t kSlotsAWrite = 64;

struct State {
    IDXFILE* handle = nullptr;
    Journal journal;
    // What the handle wrote since its last commit, in the file's byte
    // order: each node image once, laid as the journal record that carries
    // it, in the order first written; `where` finds a slot's record.
    journal::Records nodes;
    std::unordered_map<int32_t, uint32_t> where;
    std::vector<std::pair<int32_t, uint32_t>> order;  // a commit's, by slot
    bool has_header = false;
    std::array<uint8_t, KR_HDRLEN> header{};
    // Slots the file grew by since the last commit: zeros in the file
    // already, and in the commit unless a node was written there since.
    std::vector<int32_t> grown;
    bool failed = false;
    uint32_t stamp = 0;  // the salt this handle stamped the file with

    bool gathered() const { return has_header || !where.empty() || !grown.empty(); }
    void forget() {
        nodes.clear();
        where.clear();
        grown.clear();
        has_header = false;
    }
    uint8_t* image(uint32_t record) {
        return nodes.data() + size_t{record} * journal::kNodeRecordLen + journal::kRecordHeadLen;
    }
    // The place of the slot's image: its record, laid now if it has none.
    uint8_t* place(int32_t slot) {
        auto [it, added] = where.try_emplace(slot, static_cast<uint32_t>(where.size()));
        return added ? nodes.lay_node(slot) : image(it->second);
    }
};

std::vector<std::unique_ptr<State>> g_states;
State* g_last = nullptr;

State* find(const IDXFILE* handle) {
    if (g_states.empty()) return nullptr;
    if (g_last != nullptr && g_last->handle == handle) return g_last;
    for (auto& s : g_states)
        if (s->handle == handle) return g_last = s.get();
    return nullptr;
}

// The index file's own I/O, past the gathering.
int16_t raw_read(IDXFILE* h, int64_t pos, void* bytes, uint32_t count) {
    const int32_t n = os::read_at(h->fd, pos, bytes, count);
    if (n == os::kMissedSeek) return KR_SEEKFAIL;
    return n == static_cast<int32_t>(count) ? int16_t{0} : int16_t{KR_SHORTREAD};
}

int16_t raw_write(IDXFILE* h, int64_t pos, const void* bytes, uint32_t count) {
    if (os::seek(h->fd, pos, os::Whence::Start) != pos) return KR_WRITEFAIL;
    const int32_t n = os::write(h->fd, bytes, count);
    if (n < 0) return KR_WRITEFAIL;
    return n == static_cast<int32_t>(count) ? int16_t{0} : int16_t{KR_DISKFULL};
}

// Node images for consecutive slots, from `first` on, in one call.
int16_t raw_write_slots(IDXFILE* h, int32_t first, std::span<const os::Part> images) {
    const int64_t total = static_cast<int64_t>(images.size()) * KR_NODELEN;
    const int32_t n = os::write_parts(h->fd, journal::slot_offset(first), images.data(),
                                      static_cast<int>(images.size()));
    if (n < 0) return KR_WRITEFAIL;
    return n == total ? int16_t{0} : int16_t{KR_DISKFULL};
}

int16_t write_word(IDXFILE* h, int64_t offset, uint16_t value) {
    uint8_t word[2];
    store_le16(word, value);
    return raw_write(h, offset, word, 2);
}

int16_t read_word(IDXFILE* h, int64_t offset, uint16_t* value) {
    uint8_t word[2];
    int16_t rc = raw_read(h, offset, word, 2);
    if (rc == 0) *value = load_le16(word);
    return rc;
}

// While a journal is live the file carries its period's salt behind the
// word at 1010 (block 0 holds no data there): the journal's name alone
// does not make it the file's, nor does an equal header (two files made
// alike have one). Behind the salt a shared file keeps where the journal
// ends, as the last commit left it: a shared journal keeps its length, so
// the next writer learns the end from there (Journal::refresh) instead of
// from the length or a scan. It is written with the clearing of the
// disk-update word that ends every commit, so while that word does not
// say that a commit was cut off, the end is that of the last commit.
constexpr int64_t kStampAt = KR_WRITEMARK;
constexpr int64_t kEndAt = kStampAt + 6;
constexpr uint32_t kStampLen = 10;  // the word, the salt, the end
static_assert(kEndAt + 4 == KR_DISKMARK);

int16_t write_stamp(IDXFILE* h, bool live, uint32_t salt) {
    uint8_t stamp[kStampLen] = {};
    if (live) {
        store_le16(stamp, KR_MARKVALUE);
        store_le32(stamp + 2, salt);
    }
    return raw_write(h, kStampAt, stamp, kStampLen);
}

// The end of the commit just applied, and the disk-update word cleared, in
// one write; an end beyond 32 bits is no hint (0).
int16_t write_end(IDXFILE* h, int64_t end) {
    uint8_t bytes[6] = {};
    const uint32_t hint = end > 0 && end <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(end) : 0;
    store_le32(bytes, hint);
    return raw_write(h, kEndAt, bytes, sizeof bytes);
}

// A shared journal as the last commit left it: its header, and its end
// from the file's hint while the file is stamped.
int16_t learn_shared(IDXFILE* h, Journal* j) {
    uint8_t stamp[kStampLen];
    if (int16_t rc = raw_read(h, kStampAt, stamp, kStampLen); rc != 0) return rc;
    const int64_t hint = load_le16(stamp) == KR_MARKVALUE ? load_le32(stamp + 6) : 0;
    return j->refresh(hint);
}

int16_t stamped_with(IDXFILE* h, uint32_t salt, bool* yes) {
    uint8_t stamp[kStampLen];
    int16_t rc = raw_read(h, kStampAt, stamp, kStampLen);
    *yes = rc == 0 && load_le16(stamp) == KR_MARKVALUE && load_le32(stamp + 2) == salt;
    return rc;
}

int16_t sync_file(IDXFILE* h) { return os::commit(h->fd) == 0 ? int16_t{0} : int16_t{KR_WRITEFAIL}; }

// The index file's identity as a journal records it at a reset: its header
// as it is now, by checksum, counter and byte-order marker. Not the file
// system's numbers for it, which change with the mount (a network volume
// seen from two machines) and with a copy of the pair.
int16_t identity_now(IDXFILE* h, journal::Identity* id) {
    uint8_t header[KR_HDRLEN];
    if (int16_t rc = raw_read(h, 0, header, KR_HDRLEN); rc != 0) return rc;
    *id = {};
    const uint8_t* marker = header + offsetof(IDXHEADER, byteorder);
    std::memcpy(id->byteorder, marker, 4);
    id->base_updcount = static_cast<uint32_t>(load32(header + offsetof(IDXHEADER, updcount), marker));
    id->base_crc = journal::checksum(0, header);
    return 0;
}

std::string journal_name(const IDXFILE* h) { return journal::name_for(h->fname); }

// Lays every whole commit of `j` onto the file, when the journal belongs
// to it: the file's header is the one the journal was reset on or one that
// a commit wrote (no other program can have written the file meanwhile,
// since none that knows the journal writes past it and none that does not
// opens the file while the word at 1010 is set). Then the file is synced,
// the marker words cleared and the journal reset. A journal that belongs
// elsewhere is left as it is: the word at 1010, if set, keeps the file
// refused.
int16_t replay_journal(IDXFILE* h, Journal* j) {
    if (j->refresh() != 0) return 0;  // no journal of this format: nothing committed
    std::vector<journal::Image> images;
    journal::Replayed r;
    if (j->replay([&](const journal::Image& i) {
                images.push_back(i);
                return int16_t{0};
            }, &r) != 0)
        return 0;
    uint16_t applying = 0;
    if (int16_t rc = read_word(h, KR_DISKMARK, &applying); rc != 0) return rc;
    if (r.commits == 0) {
        // A commit cut off before its append was whole touched nothing.
        return applying == kApplying ? write_word(h, KR_DISKMARK, 0) : int16_t{0};
    }
    // A commit whose stamp never reached the file never reached it at all
    // (the stamp is synced before the period's first image is written):
    // the journal is then not this file's, or its commits never returned.
    bool stamped = false;
    if (int16_t rc = stamped_with(h, j->salt(), &stamped); rc != 0) return rc;
    uint8_t header[KR_HDRLEN];
    if (int16_t rc = raw_read(h, 0, header, KR_HDRLEN); rc != 0) return rc;
    bool belongs = journal::checksum(0, header) == j->identity().base_crc;
    for (const auto& i : images)
        if (!belongs && i.kind == journal::Kind::Block0 && i.bytes.size() == KR_HDRLEN &&
            std::memcmp(i.bytes.data(), header, KR_HDRLEN) == 0)
            belongs = true;
    if (!stamped && applying == kApplying) {
        // The period's first commit died before its stamp, so before any
        // image: it goes, and the next commit starts the period again.
        journal::Identity id;
        int16_t rc = identity_now(h, &id);
        if (rc == 0) rc = j->reset(id);
        return rc == 0 ? write_word(h, KR_DISKMARK, 0) : rc;
    }
    if (!stamped || !belongs) return 0;
    for (const auto& i : images)
        if (int16_t rc = raw_write(h, i.offset(), i.bytes.data(), static_cast<uint32_t>(i.bytes.size()));
            rc != 0)
            return rc;
    // As at a checkpoint: the images on the disk before the stamp goes.
    int16_t rc = sync_file(h);
    if (rc == 0) rc = write_stamp(h, false, 0);
    if (rc == 0 && applying == kApplying) rc = write_word(h, KR_DISKMARK, 0);
    if (rc == 0) rc = sync_file(h);
    journal::Identity id;
    if (rc == 0) rc = identity_now(h, &id);
    if (rc == 0) rc = j->reset(id);
    return rc;
}

// Syncs the index file, then clears its stamp (synced too) and resets the
// journal; nothing to do while the journal holds no commit. `known`: the
// caller holds the update lock and has just learnt the journal.
int16_t checkpoint(IDXFILE* h, State* s, bool known = false) {
    Journal& j = s->journal;
    if (is_shared(h) && !known && learn_shared(h, &j) != 0) return 0;
    if (!j.holds_commits()) return 0;
    // The images first: once the stamp is gone the journal is no longer
    // laid onto the file.
    int16_t rc = sync_file(h);
    if (rc == 0) rc = write_stamp(h, false, 0);
    if (rc == 0) rc = sync_file(h);
    journal::Identity id;
    if (rc == 0) rc = identity_now(h, &id);
    if (rc == 0) rc = j.reset(id);
    if (rc != 0) s->failed = true;
    return rc;
}

void erase_state(const IDXFILE* handle) {
    g_last = nullptr;
    g_states.erase(std::remove_if(g_states.begin(), g_states.end(),
                                  [&](const auto& s) { return s->handle == handle; }),
                   g_states.end());
}

}  // namespace

bool on(const IDXFILE* handle) { return find(handle) != nullptr; }

bool period_full(const IDXFILE* handle) {
    const State* s = find(handle);
    return s != nullptr && s->where.size() >= kPeriodNodes;
}

bool commits_per_bracket(const IDXFILE* handle) {
    return is_shared(handle) || handle->filemode >= kWriteNodes;
}

bool failed(const IDXFILE* handle) {
    const State* s = find(handle);
    return s != nullptr && s->failed;
}

bool gather(IDXFILE* handle, int64_t pos, const void* bytes, uint32_t count) {
    State* s = find(handle);
    if (s == nullptr) return false;
    if (pos == 0 && count == KR_HDRLEN) {
        std::memcpy(s->header.data(), bytes, KR_HDRLEN);
        s->has_header = true;
        return true;
    }
    if (count == KR_NODELEN && pos >= KR_BLOCKLEN && (pos - KR_BLOCKLEN) % KR_NODELEN == 0) {
        const auto slot = static_cast<int32_t>((pos - KR_BLOCKLEN) / KR_NODELEN);
        std::memcpy(s->place(slot), bytes, KR_NODELEN);
        return true;
    }
    return false;
}

bool overlay(IDXFILE* handle, int64_t pos, void* bytes, uint32_t count, int16_t* rc) {
    State* s = find(handle);
    if (s == nullptr || !s->gathered()) return false;
    if (count == KR_NODELEN && pos >= KR_BLOCKLEN && (pos - KR_BLOCKLEN) % KR_NODELEN == 0) {
        auto it = s->where.find(static_cast<int32_t>((pos - KR_BLOCKLEN) / KR_NODELEN));
        if (it == s->where.end()) return false;
        std::memcpy(bytes, s->image(it->second), KR_NODELEN);
        *rc = 0;
        return true;
    }
    if (!s->has_header || pos < 0 || pos >= KR_HDRLEN) return false;
    const auto from = static_cast<size_t>(pos);
    if (pos + count > KR_HDRLEN) {
        *rc = raw_read(handle, pos, bytes, count);
        if (*rc != 0) return true;
    } else {
        *rc = 0;
    }
    std::memcpy(bytes, s->header.data() + from, std::min<size_t>(count, KR_HDRLEN - from));
    return true;
}

int16_t grow(IDXFILE* handle, int32_t slot, const void* zeros) {
    State* s = find(handle);
    const int64_t at = journal::slot_offset(slot);
    if (int16_t rc = raw_write(handle, at, zeros, KR_NODELEN); rc != 0) return rc;
    // Noted, not copied: most grown slots get a node before the commit.
    if (s != nullptr) s->grown.push_back(slot);
    return 0;
}

int64_t gathered_end(const IDXFILE* handle) {
    const State* s = find(handle);
    int64_t end = 0;
    if (s != nullptr)
        for (const auto& [slot, record] : s->where) end = std::max(end, journal::slot_offset(slot + 1));
    return end;
}

int16_t commit(IDXFILE* handle, bool* durable) {
    *durable = false;
    State* s = find(handle);
    if (s == nullptr) return 0;
    if (s->failed) return KR_WRITEFAIL;
    if (!s->gathered()) return 0;
    Journal& j = s->journal;
    const bool shared = is_shared(handle);
    if (shared) {
        // Another program may have appended or checkpointed since.
        if (int16_t rc = learn_shared(handle, &j); rc != 0) return rc;
        if (int16_t rc = write_word(handle, KR_DISKMARK, kApplying); rc != 0) return rc;
    }
    // The period's first commit stamps the file; so does the next one of an
    // exclusive file whose stamp could not be written.
    const bool first = !j.holds_commits() || (!shared && s->stamp != j.salt());
    // A grown slot no node was written to goes as the zeros it holds.
    for (int32_t slot : s->grown)
        if (!s->where.contains(slot)) std::memset(s->place(slot), 0, KR_NODELEN);
    s->grown.clear();
    const auto header = s->has_header ? std::span<const uint8_t>(s->header) : std::span<const uint8_t>();
    int16_t rc = j.commit(&s->nodes, static_cast<uint32_t>(s->where.size()), header,
                          static_cast<uint32_t>(handle->lastupd));
    if (rc != 0) {
        // Nothing reached the file. But a failed sync may leave the whole
        // commit in the journal, where a scan takes it for one and the next
        // writer would append behind it: the word stays, so that the next
        // taker of the lock lays or drops it as after a crash.
        if (j.broken()) s->failed = true;
        else if (shared) write_word(handle, KR_DISKMARK, 0);
        return rc;
    }
    *durable = true;
    // Programs that do not know the journal refuse the file from before
    // its first image of the period is there until the checkpoint.
    if (first) {
        rc = write_stamp(handle, true, j.salt());
        if (rc == 0) rc = sync_file(handle);
        if (rc == 0) s->stamp = j.salt();
    }
    // In the file's order; slots that follow one another go in one write:
    // a bracket's splits take their new nodes from the end of the file,
    // one after another.
    auto& order = s->order;
    order.assign(s->where.begin(), s->where.end());
    std::sort(order.begin(), order.end());
    std::array<os::Part, kSlotsAWrite> run;
    for (size_t i = 0; rc == 0 && i < order.size();) {
        size_t n = 0;
        do {
            run[n] = {s->image(order[i + n].second), KR_NODELEN};
            ++n;
        } while (i + n < order.size() && n < run.size() &&
                 order[i + n].first == order[i + n - 1].first + 1);
        rc = raw_write_slots(handle, order[i].first, std::span(run.data(), n));
        i += n;
    }
    if (rc == 0 && s->has_header) rc = raw_write(handle, 0, s->header.data(), KR_HDRLEN);
    if (rc == 0 && shared) rc = write_end(handle, j.end());
    // Another machine reads the server's copy, which a network client may
    // not have been sent yet: the images go there before the lock does.
    if (rc == 0 && shared && os::is_remote(handle->fd)) rc = sync_file(handle);
    // On failure the images stay gathered, so reads go on seeing them: the
    // caller puts back what the commit changed with a commit of its own.
    if (rc != 0) return rc;
    s->forget();
    if (j.end() > kCheckpointBytes) return checkpoint(handle, s, true);
    return 0;
}

void fail(IDXFILE* handle) {
    if (State* s = find(handle)) s->failed = true;
}

void drop(IDXFILE* handle) {
    if (State* s = find(handle)) s->forget();
}

// A reader may open a shared file whose journal is live while the
// programs that write it are: each left the file whole when it let go of
// the update lock, unless the disk-update word says otherwise. After a
// crash of all of them only a writer's open can lay the journal.
bool live_and_whole(IDXFILE* handle) {
    uint16_t applying = 0;
    if (!is_shared(handle) || read_word(handle, KR_DISKMARK, &applying) != 0 ||
        applying == kApplying)
        return false;
    for (int slot = 0; slot < KR_SHARESLOTS; ++slot)
        if (probe_byte(handle, share_byte(slot)) != 0) return true;
    return false;
}

int16_t recover(IDXFILE* handle, bool* whole) {
    *whole = false;
    const std::string name = journal_name(handle);
    if (!os::file_exists(name.c_str())) return 0;
    Journal j;
    j.reuse_space(true);  // a journal shared with writers keeps its length
    if (j.open(name, false) != 0) return 0;
    if (read_only(handle)) {
        *whole = j.refresh() == 0 && j.holds_commits() && live_and_whole(handle);
        return 0;
    }
    return replay_journal(handle, &j);
}

int16_t attach(IDXFILE* handle) {
    if (read_only(handle) || on(handle)) return 0;
    auto s = std::make_unique<State>();
    s->handle = handle;
    // Where no journal can be kept (a folder without write access) the
    // handle writes as without one.
    if (s->journal.open(journal_name(handle), true) != 0) return 0;
    s->journal.reuse_space(true);
    // Commits of others sharing the file (turned on during a session) are
    // checkpointed; the open has replayed those of a crash.
    const auto learn = [&] {
        return is_shared(handle) ? learn_shared(handle, &s->journal) : s->journal.refresh();
    };
    if (learn() == 0 && s->journal.holds_commits())
        if (int16_t rc = replay_journal(handle, &s->journal); rc != 0) return rc;
    journal::Identity id;
    if (int16_t rc = identity_now(handle, &id); rc != 0) return rc;
    // Whatever records it holds now belong to no state of this file (the
    // open replayed those that did), and its base must be this header.
    const bool fresh = learn() == 0 && !s->journal.holds_commits() &&
                       s->journal.identity() == id;
    if (!fresh && s->journal.reset(id) != 0) return 0;
    g_states.push_back(std::move(s));
    return 0;
}

int16_t close_commit(IDXFILE* handle) {
    State* s = find(handle);
    if (s == nullptr) return 0;
    bool durable = false;
    int16_t rc = commit(handle, &durable);
    if (rc == 0) rc = checkpoint(handle, s);
    if (rc != 0) return rc;
    // A close of a deferred mode may have committed the whole file: its
    // journal does not stay that long beside it.
    s->journal.trim(kKeptBytes);
    erase_state(handle);
    return 0;
}

void detach(const IDXFILE* handle) {
    if (find(handle) != nullptr) erase_state(handle);
}

void remove_orphan(const char* index_name) {
    const std::string name = journal::name_for(index_name);
    if (os::file_exists(name.c_str())) os::remove_file(name.c_str());
}

int32_t counter_at_lock(IDXFILE* handle, int16_t* rc) {
    *rc = 0;
    uint8_t bytes[kLockReadLen];
    if (raw_read(handle, kLockReadAt, bytes, kLockReadLen) != 0) return 0;
    if (load_le16(bytes + (KR_DISKMARK - kLockReadAt)) == kApplying) {
        // The program that applied a commit died on the way.
        State* s = find(handle);
        if (s == nullptr) return 0;
        // A handle whose journal failed can neither lay nor reset it
        // soundly: the commit waits for another writer.
        if (s->failed) {
            *rc = KR_WRITEFAIL;
            return 0;
        }
        *rc = replay_journal(handle, &s->journal);
        if (*rc != 0) return 0;
        if (raw_read(handle, kLockReadAt, bytes, 4) != 0) return 0;
    }
    return load32(bytes, handle->byteorder);
}

int32_t counter_at_lock_unjournaled(IDXFILE* handle, int16_t* rc) {
    *rc = 0;
    uint8_t bytes[kLockReadLen];
    g_diskstatus = raw_read(handle, kLockReadAt, bytes, kLockReadLen);
    if (g_diskstatus != 0) return 0;
    const uint8_t* stamp = bytes + (kStampAt - kLockReadAt);
    const bool salted = (stamp[2] | stamp[3] | stamp[4] | stamp[5]) != 0;
    // The handle's own mode-4 word is no stamp.
    const bool marked = load_le16(stamp) == KR_MARKVALUE && !write_marked(handle);
    const bool applying = load_le16(bytes + (KR_DISKMARK - kLockReadAt)) == kApplying;
    // A reader cannot lay the journal: it waits for a writer that does.
    if (read_only(handle) && applying) {
        *rc = KR_BUSY;
        return 0;
    }
    if (!read_only(handle) && (applying || salted || marked)) {
        const std::string name = journal_name(handle);
        Journal j;
        if (os::file_exists(name.c_str()) && j.open(name, false) == 0) {
            *rc = replay_journal(handle, &j);
            if (*rc != 0) return 0;
            if (raw_read(handle, kLockReadAt, bytes, 4) != 0) return 0;
        }
    }
    return load32(bytes, handle->byteorder);
}

int16_t set_journal(IDXFILE* handle, int16_t want) {
    if (check_open(handle) != 0) return KR_NOTOPEN;
    if (handle->writenest != 0 || handle->readnest != 0) return KR_BADARG;
    if ((want != 0) == on(handle)) return 0;
    if (want != 0) {
        if (read_only(handle)) return 0;
        int16_t rc = start_read_bracket(handle);
        if (rc != 0) return rc;
        rc = attach(handle);
        const int16_t ended = end_read_bracket(handle);
        return rc != 0 ? rc : ended;
    }
    int16_t rc = start_write_bracket(handle);
    if (rc != 0) return rc;
    // Everything the handle changed goes into a last commit, so that the
    // file is whole when it is written as without a journal.
    rc = handle->hdrdirty ? header_update(handle) : int16_t{0};
    if (rc == 0) rc = flush_buffers(handle);
    if (rc == 0) rc = close_commit(handle);
    const bool shared = is_shared(handle);
    const int16_t ended = end_write_bracket(handle, rc);
    if (rc == 0 && !shared) remove_orphan(handle->fname);
    return rc != 0 ? rc : ended;
}

}  // namespace nol::jnl
