// create, add, find and delete: enough to build and change a file from a
// shell script. Changes open the file shared, so they may run while other
// programs use it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "storage/layout.h"
#include "tools/commands.h"
#include "tools/indexfile.h"
#include "tools/listing.h"

namespace noltool {
namespace {

// run_add narrows the data length to int16_t, so nothing above this may reach that cast. run_find
// sizes its receive buffer by the same limit.
constexpr int kDataMax = 32767;  // a data length is a 16-bit count

// The key as the library wants it: laid out for the key number's type in
// a buffer with room to spare, since searches may extend a copy by a byte.
struct KeyValue {
    Bytes bytes;       // the value itself
    Bytes buffer;      // bytes, zero-padded
    std::string text;  // for messages
};

// The type and segment list come from the open file, so the file must be open before a key can be
// parsed. Only run_find passes `partial` as true; add and delete name one exact key.
KeyValue key_value(IndexFile& f, const KeyArg& a, bool partial) {
    const unsigned type = f.type(a.keynum);
    const auto* segs = f.segments(a.keynum);
    if (type == KT_SEGMENTED && segs == nullptr)
        throw ToolError(kExitFail, f.path() + ": key number " + std::to_string(a.keynum) +
                                       " is segmented: describe its segments with --segments " +
                                       std::to_string(a.keynum) + ":TYPE,TYPE...");
    KeyValue k;
    if (a.hex) {
        k.bytes = parse_hex(*a.hex);
        // A segmented key given in hex is measured as a counted one. The measured length must
        // equal the whole input, so a value with bytes left over is refused: 6 bytes given where
        // the layout measures 5 do not pass.
        int len = type == KT_SEGMENTED ? measure(KT_COUNTED, k.bytes.data(), k.bytes.size())
                                       : measure(type, k.bytes.data(), k.bytes.size());
        if (len != static_cast<int>(k.bytes.size()) || k.bytes.size() > kMaxKeyLen)
            throw ToolError(kExitFail, "the hex key " + *a.hex + " is not laid out as a " +
                                           type_name(type) + " key of at most 242 bytes");
    } else {
        k.bytes = parse_key(a.text.value_or(""), type, segs, partial);
    }
    k.buffer = k.bytes;
    // The padding goes on the copy only, so `bytes` keeps the true length that run_add calculates
    // with. A 242-byte key leaves 14 zero bytes behind it.
    k.buffer.resize(256, 0);
    k.text = key_text(type, segs, k.bytes.data(), k.bytes.size());
    return k;
}

std::string where(const KeyValue& k, const KeyArg& a) {
    return "key " + k.text + " under key number " + std::to_string(a.keynum);
}

// The first source that is set wins, in the order text, hex, file. With none set the entry gets no
// data, which is allowed.
Bytes read_data(const AddOptions& opt) {
    if (opt.data) return Bytes(opt.data->begin(), opt.data->end());
    if (opt.data_hex) return parse_hex(*opt.data_hex);
    if (!opt.data_file) return {};
    std::ifstream in(*opt.data_file, std::ios::binary);
    if (!in)
        throw ToolError(kExitFail, *opt.data_file + ": cannot be read: " + std::strerror(errno));
    Bytes data;
    char buf[4096];
    // A short last block sets the stream's fail state, so gcount() must be asked too or the tail
    // would be lost. A 5000-byte file comes in as 4096 and then 904 bytes, and the third read
    // gives 0 and ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        data.insert(data.end(), buf, buf + in.gcount());
        // Tested after each block, so an oversized file is given up at the eighth block (32768
        // bytes) and not read to its end. Text and hex data meet the same limit in run_add.
        if (data.size() > static_cast<size_t>(kDataMax))
            throw ToolError(kExitFail, *opt.data_file + ": more than " + std::to_string(kDataMax) +
                                           " bytes, the most one entry's data can hold");
    }
    return data;
}

}  // namespace

int run_create(const CreateOptions& opt) {
    std::vector<KEYDESC> list;
    std::string described;
    for (const auto& [k, t] : opt.keys) {
        // `list` holds the key numbers accepted so far, so a repeat is caught at its second
        // mention, before BCREATE has made anything.
        for (const KEYDESC& kd : list)
            if (kd.kd_keynum == k)
                throw ToolError(kExitFail,
                                "--key: key number " + std::to_string(k) + " is given twice");
        const auto* segs = segments_of(opt.segments, k);
        if (segs != nullptr && t != KT_SEGMENTED)
            throw ToolError(kExitFail, "--segments: key number " + std::to_string(k) + " is " +
                                           type_name(t) + ", not segmented");
        // The descriptor only borrows the segment array, which must therefore stay alive and
        // unchanged until BCREATE has returned.
        list.push_back({static_cast<uint8_t>(k), t, segs ? segs->data() : nullptr});
        described += (described.empty() ? "" : ", ") + std::to_string(k) + " " + type_name(t);
    }
    // The reverse of the test above: a segment list whose key number was never declared is refused
    // too, not silently dropped.
    for (const auto& [k, segs] : opt.segments) {
        bool declared = std::any_of(list.begin(), list.end(),
                                    [k = k](const KEYDESC& kd) { return kd.kd_keynum == k; });
        if (!declared)
            throw ToolError(kExitFail, "--segments: key number " + std::to_string(k) +
                                           " is not declared with --key " + std::to_string(k) +
                                           ":segmented");
    }
    // BCREATE is given no count, so this zero entry ends the list and has to be pushed last. With
    // no keys declared it is the only entry.
    list.push_back({0, 0, nullptr});

    auto h = std::make_unique<IDXFILE>();
    int16_t rc = BCREATE(h.get(), opt.file.c_str(), 'E', opt.high_first ? 2 : 1, list.data());
    if (rc == KR_EXISTS)
        throw ToolError(kExitFail, opt.file + ": already exists; nothing was changed (BCREATE: " +
                                       status_text(rc) + ")");
    if (rc == -1)
        throw ToolError(kExitFail, opt.file +
                                       ": could not be created; does its directory exist, "
                                       "and may you write there? (BCREATE: " +
                                       status_text(rc) + ")");
    if (rc != 0) fail_call(opt.file, "BCREATE", rc);
    // This handle is not held by an IndexFile, so it is closed by hand, and a failing close is
    // reported before any line claims the file was created.
    rc = MCLOSE(h.get());
    if (rc != 0) fail_call(opt.file, "MCLOSE", rc);
    std::printf("created %s, %s byte first; key numbers: %s\n", opt.file.c_str(),
                opt.high_first ? "high" : "low",
                described.empty() ? "none described" : described.c_str());
    for (const auto& [k, t] : opt.keys)
        if (t == KT_SEGMENTED && !segments_of(opt.segments, k))
            std::fprintf(stderr,
                         "noldb3: note: key number %d is segmented; the file does not keep its "
                         "segment list, so give it with --segments %d:TYPE,... to every command\n",
                         k, k);
    return kExitOk;
}

int run_add(const AddOptions& opt) {
    IndexFile f(opt.file, true, opt.key.segments);
    IDXFILE* h = f.h();
    KeyValue key = key_value(f, opt.key, false);
    Bytes data = read_data(opt);
    // Each piece gives up the key's length from its room, so a longer key leaves less for data.
    // The division rounds up: with 200 bytes a piece, 401 bytes make (401 + 199) / 200 = 3 pieces,
    // and empty data makes 0.
    const int per_piece = nol::kPieceRoom - static_cast<int>(key.bytes.size());
    const int64_t pieces = (static_cast<int64_t>(data.size()) + per_piece - 1) / per_piece;
    // Two limits apply and the message names the smaller. At 200 bytes a piece, 128 pieces hold
    // 25600; at 300 they would hold 38400, so 32767 is the bound. The test comes before CNEXTREC,
    // so oversized data is refused without touching the file's record counter.
    if (data.size() > static_cast<size_t>(kDataMax) || pieces > nol::kMaxPieces)
        throw ToolError(kExitFail, "the data is " + std::to_string(data.size()) +
                                       " bytes; with a key of " + std::to_string(key.bytes.size()) +
                                       " bytes at most " +
                                       std::to_string(std::min(kDataMax, nol::kMaxPieces * per_piece)) +
                                       " fit (128 pieces of " + std::to_string(per_piece) + ")");
    int32_t rcval = opt.key.rcval;
    if (opt.new_record) {
        int16_t rc = CNEXTREC(h);
        if (rc != 0) fail_call(f.path(), "CNEXTREC", rc);
        // The new number is handed back in the handle's request field, and it overrides any record
        // value in the key argument.
        rcval = h->reqrcval;
    }
    const auto k = static_cast<int16_t>(opt.key.keynum);
    const auto len = static_cast<int16_t>(data.size());
    int16_t rc;
    const char* call;
    // Status -1 is a refusal with its own message in two modes: Unique objects to the key itself,
    // Duplicate only to the same key with the same record value. For Replace it has no special
    // meaning and goes to fail_call like other failures.
    switch (opt.mode) {
    case AddMode::Unique:
        call = "CUNQADD";
        rc = CUNQADD(h, k, key.buffer.data(), rcval, data.data(), len);
        if (rc == -1)
            throw ToolError(kExitNo, f.path() + ": " + where(key, opt.key) +
                                         " exists already; nothing was added");
        break;
    case AddMode::Replace:
        call = "CSAVE";
        rc = CSAVE(h, k, key.buffer.data(), rcval, data.data(), len);
        break;
    default:
        call = "CDUPADD";
        rc = CDUPADD(h, k, key.buffer.data(), rcval, data.data(), len);
        if (rc == -1)
            throw ToolError(kExitNo, f.path() + ": " + where(key, opt.key) + " with record value " +
                                         std::to_string(rcval) +
                                         " exists already; --replace changes its data");
        break;
    }
    if (rc != 0) fail_call(f.path(), call, rc);
    f.close();
    std::printf("added %d %s rcval=%ld len=%zu\n", opt.key.keynum, key.text.c_str(),
                static_cast<long>(rcval), data.size());
    return kExitOk;
}

int run_find(const FindOptions& opt) {
    IndexFile f(opt.file, false, opt.key.segments);
    IDXFILE* h = f.h();
    KeyValue key = key_value(f, opt.key, true);
    const auto k = static_cast<int16_t>(opt.key.keynum);
    Output out;
    std::vector<uint8_t> buf(kDataMax);
    // From the smallest record value the search lands on the first entry of
    // the key, also for a segmented key given only by its first segments.
    const int32_t rcval = opt.key.rcval_given ? opt.key.rcval : INT32_MIN;
    int16_t st = CFIND(h, k, key.buffer.data(), rcval, buf.data(), kDataMax);
    if (st == -1) throw ToolError(kExitNo, f.path() + ": no " + where(key, opt.key));
    // Status 2 means the key is absent but the handle stands on the following entry, which is read
    // here to name it in the message.
    if (st == 2) {
        Listed next = current_entry(f, k);
        throw ToolError(kExitNo,
                        f.path() + ": no " + where(key, opt.key) + "; the next key is " +
                            key_text(next.type, next.segs, next.key.data(), next.key.size()));
    }
    bool broken = false;
    int found = 0;
    for (;;) {
        // `st` comes from CFIND on the first pass and from CNEXT afterwards, and `found` tells
        // which to name. KR_PIECEORDER is let through: the entry is still listed, marked broken,
        // and decides the exit status at the end.
        if (st < 0 && st != KR_PIECEORDER) fail_call(f.path(), found ? "CNEXT" : "CFIND", st);
        Listed e = current_entry(f, k);
        // The key calls copy the data, all pieces joined, into our buffer.
        e.data.assign(buf.begin(), buf.begin() + std::clamp<int>(h->reqdatalen, 0, kDataMax));
        // Pieces count from zero, so the index of the piece reached is one less than their number:
        // index 2 means 3 pieces.
        e.pieces = nol::piece_of(h->reqdbyte) + 1;
        e.broken = st == KR_PIECEORDER;
        broken |= e.broken;
        out.line(opt.json ? listed_json(e).dump() : listed_text(e));
        ++found;
        if (!opt.all || out.closed()) break;
        st = CNEXT(h, k, buf.data(), kDataMax);
        if (st == -1) break;
        // Other negative statuses skip the key comparison and go back to the top of the loop,
        // where fail_call reports them. Comparing first could end the loop as if the listing were
        // complete.
        if (st >= 0 || st == KR_PIECEORDER) {
            // Past the last entry of this key (or of its first segments).
            if (KRKEYCMP(h, k, h->keytype[k], key.buffer.data(), h->curkeybuf) != 0) break;
        }
    }
    out.finish();
    f.close();
    // The entries have been written by now, so the warning goes to stderr and only the exit status
    // changes.
    if (broken) {
        std::fprintf(stderr,
                     "noldb3: %s: the pieces of a stored item are out of order; "
                     "run `noldb3 check`\n",
                     opt.file.c_str());
        return kExitNo;
    }
    return kExitOk;
}

// Key and record value together pick the entry. The record value is used as it stands in the key
// argument, 0 by default, and rcval_given is not consulted, so other entries under the same key do
// not match.
int run_delete(const DeleteOptions& opt) {
    IndexFile f(opt.file, true, opt.key.segments);
    KeyValue key = key_value(f, opt.key, false);
    int16_t rc =
        CDELETE(f.h(), static_cast<int16_t>(opt.key.keynum), key.buffer.data(), opt.key.rcval);
    if (rc == -1)
        throw ToolError(kExitNo, f.path() + ": no " + where(key, opt.key) + " with record value " +
                                     std::to_string(opt.key.rcval));
    if (rc != 0) fail_call(f.path(), "CDELETE", rc);
    f.close();
    std::printf("deleted %d %s rcval=%ld\n", opt.key.keynum, key.text.c_str(),
                static_cast<long>(opt.key.rcval));
    return kExitOk;
}

}  // namespace noltool
