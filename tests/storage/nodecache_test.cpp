// The node cache: reuse order, write-back modes, ownership, byte order of
// write-backs, failures, and the growing of the file.
#include <noldb3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "btree/node.h"
#include "storage/header.h"
#include "storage/library.h"
#include "storage/nodecache.h"
#include "test_support.h"

namespace {

using nol::os::seam::calls;
using nol::os::seam::Fault;
using nol::os::seam::Op;

constexpr uint8_t kLow[4] = {1, 0, 0, 0};
constexpr uint8_t kHigh[4] = {0, 0, 0, 1};
constexpr int32_t kSlots = 16;

// A recognisable node: its tag in leftmost and in the first entry byte.
NODEIMAGE sample(int32_t tag, int16_t level) {
    NODEIMAGE n{};
    n.leftmost = tag;
    n.rightnde = -1;
    n.leftnde = -1;
    n.level = level;
    n.nentries = 0;
    n.freebytes = KR_ENTRYAREA;
    n.entries[0] = static_cast<uint8_t>(tag);
    return n;
}
int32_t tag_of(int32_t node) { return 1000 + node; }

std::array<uint8_t, KR_NODELEN> raw_node(const std::string& name, int32_t node) {
    std::array<uint8_t, KR_NODELEN> bytes{};
    std::ifstream in(name, std::ios::binary);
    in.seekg(nol::node_offset(node));
    in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
}

std::array<uint8_t, KR_NODELEN> file_image(NODEIMAGE node, const uint8_t* marker) {
    nol::node_to_file(&node, marker);
    std::array<uint8_t, KR_NODELEN> bytes;
    std::memcpy(bytes.data(), &node, bytes.size());
    return bytes;
}

// Buffer nodes from the most recently used on, checking the back links.
std::vector<int32_t> list_order() {
    std::vector<int32_t> nodes;
    KRBCB* prev = nullptr;
    for (KRBCB* b = nol::cache_head(); b != nullptr; prev = b, b = b->bcbnext) {
        EXPECT_EQ(b->bcbprev, prev);
        nodes.push_back(b->bcbnode);
    }
    EXPECT_EQ(nol::cache_tail(), prev);
    return nodes;
}

KRBCB* cached(IDXFILE* h, int32_t node) { return SCANBUF(h, node) == 1 ? nol::cache_found() : nullptr; }

// NODEREAD that first tries the buffer of slot guess (see
// node_read_guessed); the slot it leaves for the next guess in *left.
int16_t read_guessed(IDXFILE* h, NODEBUF* buf, int32_t node, uint32_t guess,
                     uint32_t* left = nullptr) {
    NOL_API_GUARD;
    const int16_t rc = nol::node_read_guessed(h, buf, node, &guess);
    if (left != nullptr) *left = guess;
    return rc;
}
uint32_t slot_of(const KRBCB* b) {
    NOL_API_GUARD;
    return nol::cache_slot(b);
}

class NodeCache : public nol::test::TempDir {
protected:
    void SetUp() override {
        nol::test::TempDir::SetUp();
        ASSERT_EQ(KRBUFNUM(10), 0);
    }
    void TearDown() override {
        for (auto& h : handles_) {
            CLRBCB(h.get());
            ENDCURS(h.get());
            if (h->fd >= 0) MEXLCLOSE(h.get());
        }
        nol::os::seam::reset();
        EXPECT_EQ(KRBUFNUM(10), 0);
        nol::test::TempDir::TearDown();
    }

    IDXFILE* new_handle() {
        handles_.push_back(std::make_unique<IDXFILE>());
        IDXFILE* h = handles_.back().get();
        std::memset(h, 0, sizeof *h);
        h->fd = -1;
        return h;
    }
    void make_ready(IDXFILE* h, const IDXHEADER& hdr, int16_t filemode) {
        SETFILE(h, &hdr);
        h->openmode = 'E';
        h->access = 2;
        h->lockstate = 'U';
        h->filemode = filemode;
        SETPSP(h, 'O');
    }

    // A new file of `slots` node slots, node n holding sample(tag_of(n), 0).
    IDXFILE* make_file(const std::string& name, const uint8_t* marker, int16_t filemode,
                       int32_t slots = kSlots) {
        IDXFILE* h = new_handle();
        std::memcpy(h->byteorder, marker, 4);
        EXPECT_GE(MEXLCREATE(h, path(name).c_str()), 0);
        IDXHEADER hdr;
        std::memcpy(hdr.byteorder, marker, 4);
        CRTNWHDR(&hdr);
        hdr.nodecount = slots;
        EXPECT_EQ(HDRWRTE(h, &hdr), 0);
        static const uint8_t zeros[KR_BLOCKLEN - KR_HDRLEN] = {};
        EXPECT_EQ(KRWRITE(h, zeros, sizeof zeros), 0);
        for (int32_t n = 0; n < slots; ++n) {
            auto bytes = file_image(sample(tag_of(n), 0), marker);
            EXPECT_EQ(KRWRITE(h, bytes.data(), KR_NODELEN), 0);
        }
        make_ready(h, hdr, filemode);
        return h;
    }

    // A second opener of an existing file; shared at the system so both
    // can have it, exclusive in the handle so no validation runs.
    IDXFILE* open_again(const std::string& name, int16_t filemode) {
        IDXFILE* h = new_handle();
        EXPECT_GE(MSHROPEN(h, path(name).c_str(), 2), 0);
        IDXHEADER hdr;
        EXPECT_EQ(HDRREAD(h, &hdr), 0);
        make_ready(h, hdr, filemode);
        return h;
    }

    bool on_disk(const std::string& name, int32_t node, const NODEIMAGE& native,
                 const uint8_t* marker = kLow) {
        return raw_node(path(name), node) == file_image(native, marker);
    }

    std::vector<std::unique_ptr<IDXFILE>> handles_;
};

TEST_F(NodeCache, WithoutBuffersEveryAccessGoesToDisk) {
    ASSERT_EQ(KRBUFNUM(0), 0);
    EXPECT_EQ(nol::cache_buffers(), 0);
    for (int16_t mode = 0; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        std::string name = "m" + std::to_string(mode) + ".idx";
        IDXFILE* h = make_file(name, kHigh, mode);
        NODEBUF buf{};
        int64_t reads = calls(Op::Read);
        ASSERT_EQ(NODEREAD(h, &buf, 3), 0);
        ASSERT_EQ(NODEREAD(h, &buf, 3), 0);
        EXPECT_EQ(calls(Op::Read) - reads, 2);
        EXPECT_EQ(buf.image.leftmost, tag_of(3));
        EXPECT_EQ(buf.ownerhandle, h);
        EXPECT_EQ(buf.ownerfd, h->fd);
        EXPECT_EQ(buf.ownernde, 3);

        buf.image = sample(77, 1);  // interior: not even mode 2 writes it at once
        ASSERT_EQ(NODEWRTE(h, &buf, 3), 0);
        EXPECT_TRUE(on_disk(name, 3, buf.image, kHigh));
        EXPECT_EQ(buf.image.leftmost, 77) << "the caller's image stays native";
        EXPECT_EQ(h->hdrdirty, 1);
    }

    // Only the search buffer skips re-reading the node it holds.
    IDXFILE* first = handles_.front().get();
    int64_t reads = calls(Op::Read);
    ASSERT_EQ(NODEREAD(first, &nol::g_srchbuf, 5), 0);
    ASSERT_EQ(NODEREAD(first, &nol::g_srchbuf, 5), 0);
    EXPECT_EQ(calls(Op::Read) - reads, 1);
}

TEST_F(NodeCache, ResizeIsRefusedWhileAFileOwnsABuffer) {
    IDXFILE* h = make_file("r.idx", kLow, 0);
    NODEBUF buf{};
    ASSERT_EQ(NODEREAD(h, &buf, 1), 0);
    KRBCB* head = nol::cache_head();

    EXPECT_EQ(KRBUFNUM(4), -1);
    EXPECT_EQ(nol::cache_buffers(), 10);
    EXPECT_EQ(nol::cache_head(), head);
    EXPECT_EQ(cached(h, 1), head);
    int64_t reads = calls(Op::Read);
    ASSERT_EQ(NODEREAD(h, &buf, 1), 0);
    EXPECT_EQ(calls(Op::Read), reads) << "the cached node survived";

    ASSERT_EQ(CLSBCB(h), 0);
    EXPECT_EQ(KRBUFNUM(4), 0);
    EXPECT_EQ(nol::cache_buffers(), 4);
    // Through a count of 0 and back: the new count must take effect.
    EXPECT_EQ(KRBUFNUM(0), 0);
    EXPECT_EQ(nol::cache_buffers(), 0);
    EXPECT_EQ(KRBUFNUM(3), 0);
    EXPECT_EQ(nol::cache_buffers(), 3);
    EXPECT_EQ(KRBUFNUM(-1), KR_BADARG);
    EXPECT_EQ(nol::cache_buffers(), 3);
    EXPECT_TRUE(nol::cache_ready());
}

TEST_F(NodeCache, LeastRecentlyUsedBufferIsReusedFirst) {
    IDXFILE* h = make_file("lru.idx", kLow, 0);
    NODEBUF buf{};
    auto read = [&](int32_t n) {
        int64_t before = calls(Op::Read);
        EXPECT_EQ(NODEREAD(h, &buf, n), 0);
        EXPECT_EQ(buf.image.leftmost, tag_of(n));
        return calls(Op::Read) - before;
    };
    for (int32_t n = 0; n <= 10; ++n) EXPECT_EQ(read(n), 1);
    EXPECT_EQ(list_order(), (std::vector<int32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

    EXPECT_EQ(read(0), 1) << "the first node read was evicted";
    for (int32_t n = 2; n <= 10; ++n) EXPECT_EQ(read(n), 0) << n;
    EXPECT_EQ(list_order(), (std::vector<int32_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 0}));
    EXPECT_EQ(read(1), 1);
    EXPECT_EQ(cached(h, 0), nullptr) << "node 0 was the least recently used";
}

TEST_F(NodeCache, ScanRemembersAndLocnodeMovesToTheHead) {
    ASSERT_EQ(KRBUFNUM(3), 0);
    IDXFILE* h = make_file("scan.idx", kLow, 0);
    NODEBUF buf{};
    for (int32_t n : {0, 1, 2}) ASSERT_EQ(NODEREAD(h, &buf, n), 0);
    KRBCB* b2 = nol::cache_head();
    KRBCB* b1 = b2->bcbnext;
    KRBCB* b0 = b1->bcbnext;

    EXPECT_EQ(SCANBUF(h, 1), 1);
    EXPECT_EQ(nol::cache_found(), b1);
    EXPECT_EQ(nol::cache_found_prev(), b2);
    EXPECT_EQ(SCANBUF(h, 7), 0);
    EXPECT_EQ(nol::cache_found(), b0) << "not found remembers the least recently used";
    EXPECT_EQ(nol::cache_found_prev(), b1);
    EXPECT_EQ(list_order(), (std::vector<int32_t>{2, 1, 0})) << "scanning moves nothing";

    EXPECT_EQ(LOCNODE(h, 7), 0);
    EXPECT_EQ(list_order(), (std::vector<int32_t>{0, 2, 1}));
    EXPECT_EQ(LOCNODE(h, 1), 1);
    EXPECT_EQ(list_order(), (std::vector<int32_t>{1, 0, 2}));
    EXPECT_EQ(PUTTOP(b2), 0);
    EXPECT_EQ(list_order(), (std::vector<int32_t>{2, 1, 0}));
}

TEST_F(NodeCache, WriteBackModes) {
    struct Case {
        int16_t mode;
        int16_t level;
        bool at_once;
    };
    const Case cases[] = {
        {0, 0, false}, {0, 1, false}, {1, 0, false}, {1, 1, false}, {2, 0, true},
        {2, 1, false}, {3, 0, true},  {3, 1, true},  {4, 0, false}, {4, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " level " << c.level);
        std::string name = "w" + std::to_string(c.mode) + std::to_string(c.level) + ".idx";
        IDXFILE* h = make_file(name, kLow, c.mode);
        NODEBUF buf{};
        buf.image = sample(500, c.level);
        ASSERT_EQ(NODEWRTE(h, &buf, 2), 0);
        EXPECT_EQ(on_disk(name, 2, buf.image), c.at_once);
        ASSERT_NE(cached(h, 2), nullptr);
        EXPECT_EQ(cached(h, 2)->bcbdirty, c.at_once ? 0 : 1);
        ASSERT_EQ(BFLUSH(h), 0);
        EXPECT_TRUE(on_disk(name, 2, buf.image));
        EXPECT_EQ(cached(h, 2)->bcbdirty, 0);
        ASSERT_EQ(CLSBCB(h), 0);
    }
}

TEST_F(NodeCache, DeferredNodesReachDiskOnEvictionAndClose) {
    ASSERT_EQ(KRBUFNUM(2), 0);
    IDXFILE* h = make_file("d.idx", kLow, 0);
    NODEBUF buf{};
    buf.image = sample(600, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 2), 0);
    NODEBUF other{};
    ASSERT_EQ(NODEREAD(h, &other, 5), 0);
    EXPECT_FALSE(on_disk("d.idx", 2, buf.image));
    ASSERT_EQ(NODEREAD(h, &other, 6), 0);
    EXPECT_TRUE(on_disk("d.idx", 2, buf.image)) << "written when its buffer was reused";

    buf.image = sample(601, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 3), 0);
    ASSERT_EQ(CLSBCB(h), 0);
    EXPECT_TRUE(on_disk("d.idx", 3, buf.image));
    for (KRBCB* b = nol::cache_head(); b; b = b->bcbnext) EXPECT_EQ(b->bcbowner, nullptr);
}

TEST_F(NodeCache, FlushFindsDirtyBuffersAnywhereInTheList) {
    IDXFILE* a = make_file("fa.idx", kLow, 0);
    IDXFILE* b = make_file("fb.idx", kLow, 0);
    IDXFILE* c = make_file("fc.idx", kLow, 0);
    NODEBUF buf{};
    buf.image = sample(410, 1);
    ASSERT_EQ(NODEWRTE(a, &buf, 1), 0);
    NODEBUF theirs{};
    theirs.image = sample(420, 1);
    ASSERT_EQ(NODEWRTE(b, &theirs, 2), 0);
    // Dirty marks that end without a write: a dropped buffer and one
    // written at once.
    NODEBUF gone{};
    gone.image = sample(430, 1);
    ASSERT_EQ(NODEWRTE(c, &gone, 3), 0);
    ASSERT_EQ(CLRBCB(c), 0);
    c->filemode = 3;
    ASSERT_EQ(NODEWRTE(c, &gone, 4), 0);
    // Clean reads push both dirty buffers to the least recently used end.
    NODEBUF other{};
    for (int32_t n = 5; n <= 10; ++n) ASSERT_EQ(NODEREAD(a, &other, n), 0);
    ASSERT_EQ(nol::cache_tail()->bcbnode, 1);

    ASSERT_EQ(BFLUSH(a), 0);
    EXPECT_TRUE(on_disk("fa.idx", 1, buf.image));
    EXPECT_EQ(cached(a, 1)->bcbdirty, 0);
    EXPECT_FALSE(on_disk("fb.idx", 2, theirs.image)) << "another file's change waits";
    EXPECT_EQ(cached(b, 2)->bcbdirty, 1);
    ASSERT_EQ(BFLUSH(b), 0);
    EXPECT_TRUE(on_disk("fb.idx", 2, theirs.image));
    EXPECT_FALSE(on_disk("fc.idx", 3, gone.image));
}

// The offsets a flush of h writes, with the k-th write failing (0: none).
std::vector<int64_t> flushed(IDXFILE* h, int16_t want_rc, int fail_at = 0) {
    nol::os::seam::record_io(true);
    nol::os::seam::take_io_log();
    if (fail_at > 0) nol::os::seam::fail_nth(Op::Write, fail_at);
    EXPECT_EQ(BFLUSH(h), want_rc);
    std::vector<int64_t> wrote;
    for (const auto& e : nol::os::seam::take_io_log())
        if (e.kind == nol::os::seam::IoKind::Write) wrote.push_back(e.offset);
    nol::os::seam::record_io(false);
    return wrote;
}

// h's dirty buffers, most recently used first, as the list shows them.
std::vector<int64_t> dirty_in_list(const IDXFILE* h) {
    std::vector<int64_t> out;
    for (const KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext)
        if (b->bcbowner == h && b->bcbdirty) out.push_back(nol::node_offset(b->bcbnode));
    return out;
}

// A flush writes what a walk of the list finds dirty, in the list's order,
// and a failure at any write leaves the rest dirty for the next one. First
// with the list never handed out, then as a caller who holds it sees it.
TEST_F(NodeCache, FlushWritesInTheListsOrderAndStopsAtAFailure) {
    for (int fail_at : {0, 1, 3}) {
        SCOPED_TRACE(fail_at);
        ASSERT_EQ(KRBUFNUM(12), 0);
        IDXFILE* h = make_file("o" + std::to_string(fail_at) + ".idx", kLow, 0);
        IDXFILE* other = make_file("p" + std::to_string(fail_at) + ".idx", kLow, 0);
        NODEBUF buf{};
        uint32_t x = 11u + static_cast<uint32_t>(fail_at);
        for (int i = 0; i < 60; ++i) {
            x = x * 1103515245 + 12345;
            const int32_t n = static_cast<int32_t>((x >> 8) % kSlots);
            IDXFILE* f = (x >> 20) % 4 == 0 ? other : h;
            buf.image = sample(2000 + i, 1);
            ASSERT_EQ((x >> 24) % 3 == 0 ? NODEREAD(f, &buf, n) : NODEWRTE(f, &buf, n), 0);
        }
        buf.image = sample(1999, 1);
        ASSERT_EQ(NODEWRTE(other, &buf, 0), 0);
        // The list is read only after the flush: which buffers it wrote and
        // in what order follows from what stayed dirty and where.
        const auto wrote = flushed(h, fail_at > 0 ? KR_WRITEFAIL : 0, fail_at);
        const auto left = dirty_in_list(h);
        std::vector<int64_t> written;
        for (const KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext)
            if (b->bcbowner == h &&
                std::find(wrote.begin(), wrote.end(), nol::node_offset(b->bcbnode)) != wrote.end())
                written.push_back(nol::node_offset(b->bcbnode));
        EXPECT_EQ(wrote, written);
        if (fail_at > 0) {
            // The failed write logs nothing; its buffer heads what is left.
            ASSERT_EQ(wrote.size(), static_cast<size_t>(fail_at - 1));
            ASSERT_FALSE(left.empty());
            const auto mark = std::find(written.begin(), written.end(), left.front());
            EXPECT_EQ(mark, written.end());
            // The next flush, the list now handed out, writes just the rest.
            EXPECT_EQ(flushed(h, 0), left);
        } else {
            EXPECT_TRUE(left.empty());
        }
        EXPECT_TRUE(dirty_in_list(h).empty());
        EXPECT_FALSE(dirty_in_list(other).empty()) << "another file's buffers wait";
        ASSERT_EQ(CLSBCB(other), 0);
        ASSERT_EQ(CLSBCB(h), 0);
    }
}

// The buffer struct is public: a caller holding the list may mark a buffer
// dirty or clean itself. A flush then does what the walk of the list says,
// and the cache's own bookkeeping survives whatever the marks became.
TEST_F(NodeCache, DirtyMarksSetByTheCallerAreHonoured) {
    IDXFILE* h = make_file("m.idx", kLow, 0);
    NODEBUF buf{};
    for (int32_t n = 1; n <= 6; ++n) ASSERT_EQ(NODEREAD(h, &buf, n), 0);
    buf.image = sample(507, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 7), 0);
    const NODEIMAGE mine = sample(503, 1);
    KRBCB* marked = cached(h, 3);
    ASSERT_NE(marked, nullptr);
    std::memcpy(marked->bcbimage, &mine, KR_NODELEN);
    marked->bcbdirty = 1;
    cached(h, 5)->bcbdirty = 1;
    cached(h, 7)->bcbdirty = 0;  // the caller gives its change up

    const auto want = dirty_in_list(h);
    ASSERT_EQ(want.size(), 2u);
    EXPECT_EQ(flushed(h, 0), want);
    EXPECT_TRUE(on_disk("m.idx", 3, mine));
    EXPECT_FALSE(on_disk("m.idx", 7, sample(507, 1)));
    EXPECT_TRUE(dirty_in_list(h).empty());

    // Marks set and cleared again, then the library's own writes, drops,
    // evictions and the close over those buffers.
    cached(h, 2)->bcbdirty = 1;
    cached(h, 2)->bcbdirty = 0;
    cached(h, 4)->bcbdirty = 1;
    buf.image = sample(604, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 4), 0);
    cached(h, 1)->bcbdirty = 1;
    ASSERT_EQ(CLRBCB(h), 0);
    ASSERT_EQ(NODEREAD(h, &buf, 1), 0);
    cached(h, 1)->bcbdirty = 1;
    buf.image = sample(608, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 8), 0);
    for (int32_t n = 9; n < kSlots; ++n) ASSERT_EQ(NODEREAD(h, &buf, n), 0);
    for (int32_t n = 2; n <= 7; ++n) ASSERT_EQ(NODEREAD(h, &buf, n), 0);
    cached(h, 2)->bcbdirty = 1;
    ASSERT_EQ(CLSBCB(h), 0);
    EXPECT_TRUE(on_disk("m.idx", 8, sample(608, 1)));
    ASSERT_EQ(NODEREAD(h, &buf, 4), 0);
    EXPECT_EQ(buf.image.leftmost, tag_of(4)) << "the drop wrote nothing";
    ASSERT_EQ(CLSBCB(h), 0);
}

TEST_F(NodeCache, DropAndCloseReachBuffersAtTheEndOfTheList) {
    IDXFILE* a = make_file("da.idx", kLow, 0);
    IDXFILE* b = make_file("db.idx", kLow, 0);
    NODEBUF buf{};
    ASSERT_EQ(NODEREAD(a, &buf, 1), 0);
    buf.image = sample(440, 1);
    ASSERT_EQ(NODEWRTE(a, &buf, 2), 0);
    // A buffer of b freed in the middle, then b's reads push a's two
    // buffers to the least recently used end.
    NODEBUF other{};
    ASSERT_EQ(NODEREAD(b, &other, 3), 0);
    ASSERT_EQ(CLRBCB(b), 0);
    for (int32_t n = 4; n <= 10; ++n) ASSERT_EQ(NODEREAD(b, &other, n), 0);
    ASSERT_EQ(nol::cache_tail()->bcbnode, 1);

    ASSERT_EQ(CLSBCB(a), 0);
    EXPECT_TRUE(on_disk("da.idx", 2, buf.image));
    EXPECT_EQ(cached(a, 1), nullptr);
    EXPECT_EQ(cached(a, 2), nullptr);

    // Again with b's buffer at the end, dropped.
    ASSERT_EQ(NODEREAD(b, &other, 11), 0);
    for (int32_t n = 1; n <= 9; ++n) ASSERT_EQ(NODEREAD(a, &other, n), 0);
    ASSERT_EQ(nol::cache_tail()->bcbowner, b);
    ASSERT_EQ(CLRBCB(b), 0);
    for (KRBCB* x = nol::cache_head(); x; x = x->bcbnext) EXPECT_NE(x->bcbowner, b);
    EXPECT_EQ(KRBUFNUM(10), -1) << "a still owns buffers";
    ASSERT_EQ(CLRBCB(a), 0);
    EXPECT_EQ(KRBUFNUM(10), 0);
}

TEST_F(NodeCache, TwoHandlesOnOneFileNeverShareBuffers) {
    make_file("s.idx", kLow, 0);
    MEXLCLOSE(handles_.front().get());
    IDXFILE* a = open_again("s.idx", 0);
    IDXFILE* b = open_again("s.idx", 0);

    NODEBUF buf{};
    buf.image = sample(77, 0);
    ASSERT_EQ(NODEWRTE(a, &buf, 4), 0);  // dirty, a's alone
    NODEBUF other{};
    int64_t reads = calls(Op::Read);
    ASSERT_EQ(NODEREAD(b, &other, 4), 0);
    EXPECT_EQ(calls(Op::Read) - reads, 1);
    EXPECT_EQ(other.image.leftmost, tag_of(4)) << "b sees the file, not a's pending change";
    ASSERT_NE(cached(a, 4), nullptr);
    ASSERT_NE(cached(b, 4), nullptr);
    EXPECT_NE(cached(a, 4), cached(b, 4));
    EXPECT_EQ(cached(a, 4)->bcbdirty, 1);
    EXPECT_EQ(cached(b, 4)->bcbdirty, 0);
}

TEST_F(NodeCache, EvictedBufferIsWrittenInItsOwnFilesOrder) {
    ASSERT_EQ(KRBUFNUM(1), 0);
    IDXFILE* hi = make_file("hi.idx", kHigh, 0);
    IDXFILE* lo = make_file("lo.idx", kLow, 0);
    NODEBUF buf{};
    buf.image = sample(0x01020304, 1);
    buf.image.nentries = 2;
    buf.image.freebytes = 900;
    ASSERT_EQ(NODEWRTE(hi, &buf, 1), 0);

    NODEBUF other{};
    ASSERT_EQ(NODEREAD(lo, &other, 1), 0);  // the low-first file's call evicts
    auto bytes = raw_node(path("hi.idx"), 1);
    const uint8_t want[18] = {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                              0xFF, 0xFF, 0xFF, 0, 1, 0, 2, 0x03, 0x84};
    EXPECT_EQ(std::memcmp(bytes.data(), want, sizeof want), 0);
    EXPECT_EQ(bytes[18], 0x04) << "entry bytes are never converted";
    EXPECT_TRUE(on_disk("lo.idx", 1, sample(tag_of(1), 0)));
    ASSERT_EQ(NODEREAD(hi, &other, 1), 0);
    EXPECT_EQ(other.image.leftmost, 0x01020304);
    EXPECT_EQ(other.image.freebytes, 900);
}

TEST_F(NodeCache, FailedWriteBackStaysDirtyAndIsRetried) {
    ASSERT_EQ(KRBUFNUM(1), 0);
    IDXFILE* h = make_file("f.idx", kLow, 0);
    NODEBUF buf{};
    buf.image = sample(700, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 2), 0);

    nol::os::seam::fail_nth(Op::Write, 1);
    EXPECT_EQ(BFLUSH(h), KR_WRITEFAIL);
    ASSERT_NE(cached(h, 2), nullptr);
    EXPECT_EQ(cached(h, 2)->bcbdirty, 1);

    // A read that must reuse the buffer fails with the write and loads nothing.
    NODEBUF other{};
    nol::os::seam::fail_nth(Op::Write, 1, Fault::Short);
    EXPECT_EQ(NODEREAD(h, &other, 5), KR_DISKFULL);
    EXPECT_EQ(other.ownerhandle, nullptr);
    ASSERT_NE(cached(h, 2), nullptr);
    EXPECT_EQ(cached(h, 2)->bcbdirty, 1);
    // And so does a write of another node.
    nol::os::seam::fail_nth(Op::Write, 1);
    NODEBUF third{};
    third.image = sample(701, 1);
    EXPECT_EQ(NODEWRTE(h, &third, 6), KR_WRITEFAIL);
    EXPECT_EQ(cached(h, 6), nullptr);

    EXPECT_EQ(BFLUSH(h), 0);
    EXPECT_TRUE(on_disk("f.idx", 2, buf.image));
    EXPECT_EQ(cached(h, 2)->bcbdirty, 0);

    // Mode 3 reports its failed write and keeps the image dirty, since the
    // file does not hold it; the next flush writes it.
    h->filemode = 3;
    nol::os::seam::fail_nth(Op::Write, 1);
    third.image = sample(702, 0);
    EXPECT_EQ(NODEWRTE(h, &third, 2), KR_WRITEFAIL);
    ASSERT_NE(cached(h, 2), nullptr);
    EXPECT_EQ(cached(h, 2)->bcbdirty, 1);
    EXPECT_FALSE(on_disk("f.idx", 2, third.image));
    EXPECT_EQ(BFLUSH(h), 0);
    EXPECT_TRUE(on_disk("f.idx", 2, third.image));
}

TEST_F(NodeCache, FailedReadLeavesCallerAndCacheAsTheyWere) {
    for (int buffers : {0, 10}) {
        SCOPED_TRACE(buffers);
        ASSERT_EQ(KRBUFNUM(static_cast<int16_t>(buffers)), 0);
        IDXFILE* h = make_file("r" + std::to_string(buffers) + ".idx", kLow, 0);
        ASSERT_EQ(NODEREAD(h, &nol::g_srchbuf, 3), 0);
        nol::os::seam::fail_nth(Op::Read, 1, Fault::Short);
        EXPECT_EQ(NODEREAD(h, &nol::g_srchbuf, 4), KR_SHORTREAD);
        EXPECT_EQ(nol::g_diskstatus, KR_SHORTREAD);
        // Still node 3, image and owner alike, so the shortcut stays true.
        EXPECT_EQ(nol::g_srchbuf.ownernde, 3);
        EXPECT_EQ(nol::g_srchbuf.image.leftmost, tag_of(3));
        ASSERT_EQ(NODEREAD(h, &nol::g_srchbuf, 3), 0);
        EXPECT_EQ(nol::g_srchbuf.image.leftmost, tag_of(3));
        if (buffers) {
            EXPECT_EQ(cached(h, 4), nullptr);
        }
        ASSERT_EQ(CLSBCB(h), 0);
    }
}

TEST_F(NodeCache, AllocationFailureLeavesTheCacheUnset) {
    // Small caches take a block a buffer, large ones carve them from one
    // pool: a buffer's allocation fails alike.
    for (int16_t count : {10, 300}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(KRBUFNUM(0), 0);
        nol::os::seam::fail_nth(Op::Alloc, 4);
        EXPECT_EQ(KRBUFNUM(count), KR_NOMEMORY);
        EXPECT_FALSE(nol::cache_ready());
        EXPECT_EQ(nol::cache_buffers(), 0);
        EXPECT_EQ(nol::cache_head(), nullptr);

        IDXFILE h{};
        nol::os::seam::fail_nth(Op::Alloc, count);
        EXPECT_EQ(INITBCB(&h), KR_NOMEMORY);
        EXPECT_EQ(h.pendstatus, KR_NOMEMORY);
        EXPECT_EQ(INITBCB(&h), 0);
        ASSERT_EQ(nol::cache_buffers(), count);
        // A buffer of the pool goes back only with the pool.
        if (count >= 256) {
            EXPECT_EQ(KRDEALLOCBUF(&h, nol::cache_tail()), -1);
        }
    }
}

TEST_F(NodeCache, BlockFailureIsParkedInPendstatus) {
    IDXFILE h{};
    void* p = KRALLOCBUF(&h, 100);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0xAB, 100);
    EXPECT_EQ(KRDEALLOCBUF(&h, p), 0);
    EXPECT_EQ(KRDEALLOCBUF(&h, nullptr), -1);
    nol::os::seam::fail_nth(Op::Alloc, 1);
    EXPECT_EQ(KRALLOCBUF(&h, 100), nullptr);
    EXPECT_EQ(h.pendstatus, KR_NOMEMORY);
}

TEST_F(NodeCache, DamagedNodesAndNodeNumbersAreRefused) {
    IDXFILE* h = make_file("bad.idx", kLow, 0);
    NODEBUF buf{};
    struct Case {
        const char* what;
        int16_t nentries, freebytes;
        int32_t node;
    };
    const Case cases[] = {
        {"overflowed node", 3, -4, 2},
        {"negative entry count", -1, 1006, 2},
        {"no node", 0, 1006, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        buf.image = sample(800, 0);
        buf.image.nentries = c.nentries;
        buf.image.freebytes = c.freebytes;
        h->hdrdirty = 0;
        EXPECT_EQ(NODEWRTE(h, &buf, c.node), KR_DAMAGED);
        EXPECT_EQ(h->hdrdirty, 0);
        EXPECT_EQ(cached(h, c.node), nullptr);
    }
    EXPECT_EQ(NODEREAD(h, &buf, -1), KR_DAMAGED);

    // Block 0 is never taken for a node.
    uint8_t raw[KR_NODELEN] = {};
    EXPECT_EQ(DISKREAD(h, raw, -1), KR_SEEKFAIL);
    EXPECT_EQ(DISKWRTE(h, raw, -1), KR_SEEKFAIL);
    IDXHEADER hdr;
    EXPECT_EQ(HDRREAD(h, &hdr), 0);

    // Past the slots the file has: reported, and still stored.
    buf.image = sample(801, 1);
    EXPECT_EQ(NODEWRTE(h, &buf, kSlots), KR_DAMAGED);
    ASSERT_NE(cached(h, kSlots), nullptr);
    EXPECT_EQ(cached(h, kSlots)->bcbdirty, 1);
}

TEST_F(NodeCache, DroppedBuffersAreNeverWrittenBack) {
    IDXFILE* h = make_file("drop.idx", kLow, 0);
    ASSERT_EQ(NODEREAD(h, &nol::g_srchbuf, 1), 0);
    NODEBUF buf{};
    buf.image = sample(900, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 2), 0);
    ASSERT_EQ(CLRBCB(h), 0);

    EXPECT_EQ(nol::g_srchbuf.ownerhandle, nullptr);
    for (KRBCB* b = nol::cache_head(); b; b = b->bcbnext) {
        EXPECT_EQ(b->bcbowner, nullptr);
        EXPECT_EQ(b->bcbdirty, 0);
    }
    // Reusing every buffer and flushing writes nothing.
    int64_t writes = calls(Op::Write);
    NODEBUF other{};
    for (int32_t n = 3; n < 3 + nol::cache_buffers(); ++n) ASSERT_EQ(NODEREAD(h, &other, n), 0);
    ASSERT_EQ(BFLUSH(h), 0);
    EXPECT_EQ(calls(Op::Write), writes);
    EXPECT_TRUE(on_disk("drop.idx", 2, sample(tag_of(2), 0)));
}

TEST_F(NodeCache, WorkbufWriteEmptiesTheSearchBufferOfThatNode) {
    IDXFILE* h = make_file("wb.idx", kLow, 0);
    ASSERT_EQ(NODEREAD(h, &nol::g_srchbuf, 4), 0);
    nol::g_workbuf.image = sample(950, 0);
    ASSERT_EQ(NODEWRTE(h, &nol::g_workbuf, 5), 0);
    EXPECT_EQ(nol::g_srchbuf.ownernde, 4) << "another node leaves it alone";
    ASSERT_EQ(NODEWRTE(h, &nol::g_workbuf, 4), 0);
    EXPECT_EQ(nol::g_srchbuf.ownerhandle, nullptr);
    ASSERT_EQ(NODEREAD(h, &nol::g_srchbuf, 4), 0);
    EXPECT_EQ(nol::g_srchbuf.image.leftmost, 950);
}

TEST_F(NodeCache, SharedHandleDropsItsBuffersWhenTheFileChanged) {
    IDXFILE* h = make_file("sh.idx", kLow, 0);  // update counter 1 on disk
    h->openmode = 'S';
    h->lastupd = 1;
    NODEBUF buf{};
    ASSERT_EQ(NODEREAD(h, &buf, 1), 0);
    buf.image = sample(990, 1);
    ASSERT_EQ(NODEWRTE(h, &buf, 2), 0);
    int64_t reads = calls(Op::Read);
    ASSERT_EQ(NODEREAD(h, &buf, 1), 0);
    EXPECT_EQ(calls(Op::Read) - reads, 1) << "only the counter was read";

    h->lastupd = 7;  // as if another program had written the file since
    int64_t writes = calls(Op::Write);
    ASSERT_EQ(NODEREAD(h, &buf, 1), 0);
    EXPECT_EQ(h->lastupd, 1);
    EXPECT_EQ(calls(Op::Read) - reads, 3) << "counter, then the node itself";
    EXPECT_EQ(cached(h, 2), nullptr) << "the stale change is dropped, not written";
    EXPECT_EQ(calls(Op::Write), writes);
    EXPECT_EQ(FGETUPDKEYINFO(h, 1), 1);
}

TEST_F(NodeCache, ThousandsOfBuffersKeepTheirOrder) {
    constexpr int kBuffers = 3000;
    ASSERT_EQ(KRBUFNUM(kBuffers), 0);
    IDXFILE* h = make_file("big.idx", kLow, 0, kBuffers + 1);
    NODEBUF buf{};
    for (int32_t n = 0; n <= kBuffers; ++n) ASSERT_EQ(NODEREAD(h, &buf, n), 0);
    int64_t reads = calls(Op::Read);
    for (int32_t n = kBuffers; n >= 1; --n) {
        ASSERT_EQ(NODEREAD(h, &buf, n), 0);
        ASSERT_EQ(buf.image.leftmost, tag_of(n));
    }
    EXPECT_EQ(calls(Op::Read), reads);
    EXPECT_EQ(nol::cache_tail()->bcbnode, kBuffers);
    ASSERT_EQ(NODEREAD(h, &buf, 0), 0);
    EXPECT_EQ(calls(Op::Read), reads + 1);
    EXPECT_EQ(cached(h, kBuffers), nullptr);
}

// A large cache finds a file's buffers through a table by node number,
// for a few files at a time; the others go through the hash. Both must
// find the same buffers, a node held twice (BCBADD) included, and leave
// the same order: the same work on one file with a table and on one that
// comes after eight others have taken every table.
TEST_F(NodeCache, NodeTableFindsWhatTheHashFinds) {
    constexpr int kBuffers = 300;
    constexpr int32_t kNodes = 120;
    auto run = [&](bool first) {
        EXPECT_EQ(KRBUFNUM(kBuffers), 0);
        std::vector<IDXFILE*> others;
        for (int i = 0; i < 8; ++i)
            others.push_back(
                make_file("o" + std::to_string(i) + (first ? "t" : "h") + ".idx", kLow, 0, 2));
        IDXFILE* h = make_file(first ? "table.idx" : "hash.idx", kLow, 0, kNodes);
        NODEBUF buf{};
        if (first) {
            EXPECT_EQ(NODEREAD(h, &buf, 0), 0);
        }
        for (IDXFILE* o : others) EXPECT_EQ(NODEREAD(o, &buf, 1), 0);
        if (!first) {
            EXPECT_EQ(NODEREAD(h, &buf, 0), 0);
        }
        // What the list shows of h: its buffers in order, and the rank
        // among them of what SCANBUF finds for every node.
        auto snapshot = [&] {
            std::vector<int32_t> out;
            std::vector<const KRBCB*> mine;
            for (KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext)
                if (b->bcbowner == h) {
                    mine.push_back(b);
                    out.push_back(b->bcbnode * 2 + b->bcbdirty);
                }
            for (int32_t n = 0; n < kNodes; ++n) {
                const KRBCB* f = cached(h, n);
                const auto rank = std::find(mine.begin(), mine.end(), f) - mine.begin();
                out.push_back(f ? static_cast<int32_t>(rank) : -1);
            }
            return out;
        };
        std::vector<std::vector<int32_t>> steps;
        uint32_t x = 5;
        for (int i = 0; i < 600; ++i) {
            x = x * 1103515245 + 12345;
            const int32_t n = static_cast<int32_t>((x >> 8) % kNodes);
            switch ((x >> 20) % 6) {
            case 0:  // the same node in a second buffer, the least recently used
                EXPECT_EQ(NODEREAD(h, &buf, n), 0);
                EXPECT_EQ(BCBADD(&buf, nol::cache_tail(), n, h), 0);
                break;
            case 1:
                if (cached(h, n) != nullptr) {
                    EXPECT_EQ(PUTTOP(nol::cache_found()), 0);
                }
                break;
            case 2:
                EXPECT_EQ(LOCNODE(h, n) >= 0, true);
                break;
            case 3: {
                // Guessed at the buffer of n farthest from the head: with
                // n in two buffers the guess must not win.
                uint32_t guess = nol::kNoCacheSlot;
                for (KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext)
                    if (b->bcbowner == h && b->bcbnode == n) guess = slot_of(b);
                KRBCB* plain = cached(h, n);
                EXPECT_EQ(read_guessed(h, &buf, n, guess), 0);
                if (plain != nullptr) {
                    EXPECT_EQ(nol::cache_head(), plain);
                }
                break;
            }
            default:
                EXPECT_EQ(NODEREAD(h, &buf, n), 0);
                break;
            }
            steps.push_back(snapshot());
        }
        EXPECT_EQ(CLRBCB(h), 0);
        for (IDXFILE* o : others) EXPECT_EQ(CLRBCB(o), 0);
        return steps;
    };
    const auto with_table = run(true);
    nol::test::expect_same_runs(run(false), with_table, "step");
}

// A guessed slot whose buffer holds node n, but for another handle of the
// same file, for another file, or a slot kept from before the cache was
// set up anew with fewer or more buffers: the read is the plain one, the
// same buffer to the head and the rest of the list in its order.
TEST_F(NodeCache, GuessedSlotOfAnotherOwnerOrCacheIsNotTaken) {
    ASSERT_EQ(KRBUFNUM(300), 0);
    make_file("guess.idx", kLow, 0);
    MEXLCLOSE(handles_.front().get());
    IDXFILE* h = open_again("guess.idx", 0);
    IDXFILE* again = open_again("guess.idx", 0);
    IDXFILE* other = make_file("other.idx", kLow, 0);
    NODEBUF buf{};
    auto slot_holding = [](IDXFILE* owner, int32_t n) {
        KRBCB* b = cached(owner, n);
        return b != nullptr ? slot_of(b) : nol::kNoCacheSlot;
    };
    auto expect_plain_read = [&](int32_t n, uint32_t guess) {
        KRBCB* plain = cached(h, n);
        std::vector<KRBCB*> want;
        for (KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext) want.push_back(b);
        KRBCB* moved = plain != nullptr ? plain : want.back();
        want.erase(std::find(want.begin(), want.end(), moved));
        want.insert(want.begin(), moved);
        uint32_t left = 0;
        ASSERT_EQ(read_guessed(h, &buf, n, guess, &left), 0);
        EXPECT_EQ(buf.image.leftmost, tag_of(n));
        std::vector<KRBCB*> got;
        for (KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext) got.push_back(b);
        EXPECT_EQ(got, want);
        EXPECT_EQ(moved->bcbowner, h);
        EXPECT_EQ(moved->bcbnode, n);
        EXPECT_EQ(left, slot_of(moved));
    };
    for (int32_t n = 0; n < 4; ++n) {
        ASSERT_EQ(NODEREAD(again, &buf, n), 0);
        ASSERT_EQ(NODEREAD(other, &buf, n), 0);
    }
    ASSERT_EQ(NODEREAD(h, &buf, 1), 0);
    {
        SCOPED_TRACE("another handle of the file, the node not cached for h");
        expect_plain_read(0, slot_holding(again, 0));
    }
    {
        SCOPED_TRACE("another file, the node cached for h too");
        expect_plain_read(1, slot_holding(other, 1));
    }
    {
        SCOPED_TRACE("another handle of the file, the node cached for h too");
        expect_plain_read(1, slot_holding(again, 1));
    }
    {
        // The handle's buffers of the descriptor it had before.
        SCOPED_TRACE("the same handle on another descriptor");
        const uint32_t old_fd_slot = slot_holding(h, 1);
        const int16_t fd = h->fd;
        h->fd = again->fd;
        ASSERT_EQ(NODEREAD(h, &buf, 3), 0);
        expect_plain_read(1, old_fd_slot);
        ASSERT_EQ(CLRBCB(h), 0);
        h->fd = fd;
    }
    const uint32_t before = slot_holding(h, 1);
    for (int32_t count : {256, 400}) {
        SCOPED_TRACE(count);
        for (IDXFILE* f : {h, again, other}) ASSERT_EQ(CLRBCB(f), 0);
        ASSERT_EQ(KRBUFNUML(count), 0);
        ASSERT_EQ(NODEREAD(again, &buf, 1), 0);
        expect_plain_read(1, before);
        expect_plain_read(2, 299);
        expect_plain_read(2, slot_holding(again, 1));
    }
}

// The list's links live in a table apart from the buffers; what the
// buffers' bcbnext and bcbprev show whenever the list is handed out must
// be the list of the plain rules: a hit or the reused buffer to the head,
// PUTTOP to the head, SCANBUF in place, a read through a guessed slot as
// a plain read whatever the guess. A model list follows every step, for a
// cache of single blocks and one carved from a pool.
TEST_F(NodeCache, ListFollowsTheMostRecentlyUsedRule) {
    for (int16_t count : {10, 300}) {
        SCOPED_TRACE(count);
        ASSERT_EQ(KRBUFNUM(count), 0);
        const int32_t nodes = count + count / 2;
        IDXFILE* h = make_file("model" + std::to_string(count) + ".idx", kLow, 0, nodes);
        std::vector<KRBCB*> model;  // most recent first
        for (KRBCB* b = nol::cache_head(); b != nullptr; b = b->bcbnext) model.push_back(b);
        ASSERT_EQ(model.size(), static_cast<size_t>(count));
        auto to_head = [&](KRBCB* b) {
            model.erase(std::find(model.begin(), model.end(), b));
            model.insert(model.begin(), b);
        };
        NODEBUF buf{};
        uint32_t x = 7;
        for (int i = 0; i < 2000; ++i) {
            x = x * 1103515245 + 12345;
            int32_t n = static_cast<int32_t>((x >> 8) % nodes);
            // Now and then the node at the head again, as a write of the
            // node just read does it.
            if ((x >> 26) % 4 == 0 && model.front()->bcbowner == h) n = model.front()->bcbnode;
            switch ((x >> 20) % 5) {
            case 0: {  // SCANBUF moves nothing; PUTTOP moves what it found
                KRBCB* f = cached(h, n);
                if (f != nullptr && (x >> 28) % 2 == 0) {
                    ASSERT_EQ(PUTTOP(f), 0);
                    to_head(f);
                }
                break;
            }
            case 1: {
                const bool hit = cached(h, n) != nullptr;
                KRBCB* moved = hit ? nol::cache_found() : model.back();
                ASSERT_EQ(LOCNODE(h, n), hit ? 1 : 0);
                to_head(moved);
                EXPECT_EQ(nol::cache_found(), moved);
                EXPECT_EQ(nol::cache_found_prev(), nullptr);
                break;
            }
            case 2: {
                // Right, another node's buffer, a free one, out of range.
                KRBCB* f = cached(h, n);
                KRBCB* moved = f != nullptr ? f : model.back();
                const KRBCB* other = model[(x >> 12) % model.size()];
                const uint32_t guesses[] = {slot_of(moved), slot_of(other), 0xFFFFFF00u,
                                            nol::kNoCacheSlot};
                uint32_t left = 0;
                ASSERT_EQ(read_guessed(h, &buf, n, guesses[(x >> 28) % 4], &left), 0);
                ASSERT_EQ(std::memcmp(&buf.image, moved->bcbimage, KR_NODELEN), 0);
                ASSERT_EQ(moved->bcbnode, n);
                to_head(moved);
                EXPECT_EQ(left, slot_of(moved));
                break;
            }
            default: {
                KRBCB* f = cached(h, n);
                KRBCB* moved = f != nullptr ? f : model.back();
                const bool write = (x >> 29) % 2 != 0;
                ASSERT_EQ(write ? NODEWRTE(h, &buf, n) : NODEREAD(h, &buf, n), 0);
                to_head(moved);
                if (write) {
                    EXPECT_EQ(nol::cache_found(), moved);
                    EXPECT_EQ(nol::cache_found_prev(), nullptr);
                    EXPECT_EQ(cached(h, n), moved) << "a node written is found where it went";
                }
                break;
            }
            }
            if (i % 97 == 96) {
                // A flush writes the dirty buffers in the list's order.
                std::vector<int64_t> want;
                for (const KRBCB* b : model)
                    if (b->bcbowner == h && b->bcbdirty) want.push_back(nol::node_offset(b->bcbnode));
                nol::os::seam::record_io(true);
                nol::os::seam::take_io_log();
                ASSERT_EQ(BFLUSH(h), 0);
                std::vector<int64_t> wrote;
                for (const auto& e : nol::os::seam::take_io_log())
                    if (e.kind == nol::os::seam::IoKind::Write) wrote.push_back(e.offset);
                nol::os::seam::record_io(false);
                ASSERT_EQ(wrote, want) << "step " << i;
                for (const KRBCB* b : model) ASSERT_EQ(b->bcbdirty, 0);
            }
            std::vector<KRBCB*> got;
            KRBCB* prev = nullptr;
            for (KRBCB* b = nol::cache_head(); b != nullptr; prev = b, b = b->bcbnext) {
                ASSERT_EQ(b->bcbprev, prev);
                got.push_back(b);
            }
            ASSERT_EQ(got, model) << "step " << i;
            ASSERT_EQ(nol::cache_tail(), model.back());
        }
        // Memory that is no buffer of the list is refused, and moves nothing.
        KRBCB stray{};
        EXPECT_EQ(PUTTOP(&stray), KR_BADARG);
        void* block = KRALLOCBUF(h, sizeof(KRBCB));
        EXPECT_EQ(PUTTOP(static_cast<KRBCB*>(block)), KR_BADARG);
        for (KRBCB* foreign : {&stray, static_cast<KRBCB*>(block)}) {
            foreign->bcbowner = h;
            foreign->bcbdirty = 1;
            EXPECT_EQ(BCBADD(&buf, foreign, 1, h), KR_BADARG);
            EXPECT_EQ(BCBWRITE(h, foreign), KR_BADARG);
        }
        EXPECT_EQ(KRDEALLOCBUF(h, block), 0);
        EXPECT_EQ(nol::cache_head(), model.front());
        ASSERT_EQ(CLSBCB(h), 0);
    }
}

// More buffers than a 16-bit count can ask for.
TEST_F(NodeCache, LargeCachesAreSetUpByTheLongCount) {
    EXPECT_EQ(KRBUFNUML(-1), KR_BADARG);
    ASSERT_EQ(KRBUFNUML(40000), 0);
    EXPECT_EQ(nol::cache_count(), 40000);
    IDXFILE* h = make_file("large.idx", kLow, 0, 40000);
    NODEBUF buf{};
    for (int32_t n = 0; n < 40000; ++n) ASSERT_EQ(NODEREAD(h, &buf, n), 0);
    int64_t reads = calls(Op::Read);
    ASSERT_EQ(NODEREAD(h, &buf, 0), 0);
    EXPECT_EQ(calls(Op::Read), reads) << "the first node is still cached";
}

TEST_F(NodeCache, ExtendFileKeepsSpareSlots) {
    struct Case {
        const char* what;
        int16_t mode;
        int64_t limit;
        int16_t rc;
        int32_t nodecount;
        int16_t grown;
        int32_t on_disk_nodecount;
    };
    const Case cases[] = {
        {"mode 3 commits and writes the header", 3, -1, 0, 3, 0, 3},
        {"mode 0 defers both", 0, -1, 0, 3, 1, 0},
        {"disk full stops", 3, KR_BLOCKLEN + 2 * KR_NODELEN, KR_DISKFULL, 2, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = std::string("x") + std::to_string(c.mode) +
                           std::to_string(c.limit) + ".idx";
        IDXFILE* h = make_file(name, kLow, c.mode, 0);
        nol::os::seam::set_disk_limit(c.limit);
        EXPECT_EQ(EXTENDFILE(h), c.rc);
        nol::os::seam::set_disk_limit(-1);
        EXPECT_EQ(h->iostatus, c.rc);
        EXPECT_EQ(h->nodecount, c.nodecount);
        EXPECT_EQ(h->grown, c.grown);
        IDXHEADER hdr;
        ASSERT_EQ(HDRREAD(h, &hdr), 0);
        EXPECT_EQ(hdr.nodecount, c.on_disk_nodecount);
        for (int32_t n = 0; n < c.nodecount; ++n)
            EXPECT_EQ(raw_node(path(name), n), (std::array<uint8_t, KR_NODELEN>{}));
    }
    // Enough room already: nothing is written.
    IDXFILE* h = handles_[0].get();
    int64_t writes = calls(Op::Write);
    EXPECT_EQ(EXTENDFILE(h), 0);
    EXPECT_EQ(calls(Op::Write), writes);
}

}  // namespace
