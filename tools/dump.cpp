// dump: every entry in key order, key number by key number, walked with
// the engine's search and step routines. In shared mode the update lock is
// let go every few hundred entries, so that programs using the file are
// held up only briefly; a change they make meanwhile marks the position
// stale and the next step finds it again by its key.
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "records/image.h"
#include "storage/layout.h"
#include "tools/commands.h"
#include "tools/indexfile.h"
#include "tools/listing.h"
#include "tools/recordimage.h"

namespace noltool {
namespace {

constexpr int kBatch = 500;  // entries a read bracket
constexpr int kMaxFailedSearches = 3;

// Joins the pieces of an item into one listed item.
class Joiner {
public:
    explicit Joiner(EntrySink& sink) : sink_(sink) {}

    void add(Listed e) {
        const int dbyte = e.dbyte;
        const int piece = nol::piece_of(dbyte);
        if (open_ && e.keynum == item_.keynum && e.key == item_.key && e.rcval == item_.rcval &&
            !nol::last_piece(last_dbyte_)) {
            if (piece != nol::piece_of(last_dbyte_) + 1) item_.broken = true;
            item_.data.insert(item_.data.end(), e.data.begin(), e.data.end());
            ++item_.pieces;
        } else {
            flush();
            item_ = std::move(e);
            item_.pieces = 1;
            item_.broken = piece != 0;
            open_ = true;
        }
        last_dbyte_ = item_.dbyte = dbyte;
        if (nol::last_piece(last_dbyte_)) flush();
    }

    void flush() {
        if (!open_) return;
        open_ = false;
        sink_.entry(item_);
    }

private:
    EntrySink& sink_;
    bool open_ = false;
    Listed item_;
    int last_dbyte_ = 0;
};

[[noreturn]] void damaged(IndexFile& f, const char* call, int16_t rc, int keynum) {
    throw ToolError(kExitNo, f.path() + ": the walk stopped in key number " +
                                 std::to_string(keynum) + ": " + call + " failed (" +
                                 status_text(rc) + "); run `noldb3 check` to see the damage");
}

// The walk met the end of the file at leaf `end`. A sound leaf chain ends
// in the leaf that a descent to the end of the tree reaches; a chain that
// was cut ends early, and what follows the cut would go unlisted.
void check_end(IndexFile& f, int32_t end) {
    IDXFILE* h = f.h();
    static uint8_t no_key[256];
    h->reqkeynum = 31;
    h->reqkey = no_key;
    h->reqrcval = 0;
    h->reqdbyte = 0;
    h->srchmode = 1;  // past the last entry of the last key number
    int16_t st = FINDKEY(h);
    h->srchmode = 0;
    if (st < -1) damaged(f, "FINDKEY", st, 31);
    int32_t last = FGETNDENUM(h, 31);
    if (last != end)
        throw ToolError(kExitNo,
                        f.path() + ": the leaf chain ends at node " + std::to_string(end) +
                            ", but the tree's last leaf is node " + std::to_string(last) +
                            ": entries after the break were not listed; run `noldb3 check`");
}

// Walks one key number after another. A key number whose walk fails is
// reported and the next one is tried, so one damaged part of the tree does
// not hide the rest.
class Walker {
public:
    Walker(IndexFile& f, const WalkOptions& opt, EntrySink& sink)
        : f_(f), h_(f.h()), opt_(opt), sink_(sink), joiner_(sink), bracket_(f) {}

    int run() {
        const int last = opt_.keynum.value_or(31);
        for (int k = opt_.keynum.value_or(1); k <= last && !sink_.closed();) {
            try {
                k = walk(k, last);
            } catch (const ToolError& e) {
                if (e.code != kExitNo) throw;
                joiner_.flush();
                std::fprintf(stderr, "noldb3: %s\n", e.what());
                damaged_ = true;
                // Searches that keep failing mean the top of the tree is
                // broken: no further key number will be reached.
                if (failed_searches_ >= kMaxFailedSearches && k < last) {
                    std::fprintf(stderr, "noldb3: %s: key numbers after %d were not tried\n",
                                 f_.path().c_str(), k);
                    break;
                }
                ++k;
            }
        }
        joiner_.flush();
        return damaged_ ? kExitNo : kExitOk;
    }

private:
    // Lists key number k from its first entry; returns the key number to
    // go on with (past `last` when there is nothing more).
    int walk(int k, int last) {
        static uint8_t no_key[256];
        const auto kn = static_cast<int16_t>(k);
        h_->reqkeynum = kn;
        h_->reqkey = no_key;
        h_->reqrcval = 0;
        h_->reqdbyte = 0;
        h_->srchmode = -1;  // the first entry of the key number
        int16_t st = FINDKEY(h_);
        h_->srchmode = 0;
        if (st < -1) {
            ++failed_searches_;
            damaged(f_, "FINDKEY", st, k);
        }
        failed_searches_ = 0;
        int indx = FGETINDX(h_, kn);
        if (st == -1 || indx < k || indx > 31) return last + 1;
        if (indx != k) return indx;  // the next key number that has entries
        // Found within this bracket: the position is fresh.
        FPUTUPDKEYINFO(h_, kn, 0);
        sink_.key_number(k);

        int32_t node = FGETNDENUM(h_, kn);
        int16_t idx = FGETKEYNUM(h_, kn);
        int64_t leaf_moves = 0;
        // Leaves entered since the last bracket began; a file changed in
        // between may hand out freed nodes again. A set, so that memory
        // follows the leaves met, not the node numbers a header claims.
        std::unordered_set<int32_t> seen;
        auto enter = [&](int32_t leaf) { return leaf < 0 || seen.insert(leaf).second; };
        enter(node);
        // An image is read whole: a piece of one has no checksum of its own.
        const bool join = opt_.items || (opt_.images && k == nol::kImageKey);
        for (;;) {
            Listed e = current_entry(f_, k);
            if (join)
                joiner_.add(std::move(e));
            else
                sink_.entry(e);
            if (sink_.closed()) return last + 1;
            progress_.update(++listed_, 0);
            if (++batch_ == kBatch) {
                batch_ = 0;
                bracket_.restart();
                seen.clear();
                enter(node);
            }
            h_->reqkeynum = kn;
            st = NEXTKEY(h_);
            if (st == -1) {  // the end of the file
                joiner_.flush();
                check_end(f_, FGETNDENUM(h_, kn));
                return last + 1;
            }
            if (st < 0) damaged(f_, "NEXTKEY", st, k);
            // A sound leaf chain visits every leaf once; more moves to a
            // leaf (another one, or the same one from its start) than the
            // file has nodes go round a loop.
            const int32_t now = FGETNDENUM(h_, kn);
            const int16_t now_idx = FGETKEYNUM(h_, kn);
            const bool moved = now != node || now_idx <= idx;
            if (moved && (!enter(now) || ++leaf_moves > int64_t{h_->nodecount} + 1))
                throw ToolError(kExitNo, f_.path() + ": the leaf chain of key number " +
                                             std::to_string(k) +
                                             " runs in a loop; run `noldb3 check`");
            node = now;
            idx = now_idx;
            indx = FGETINDX(h_, kn);
            if (indx == k) continue;
            joiner_.flush();
            if (indx < k)
                throw ToolError(kExitNo, f_.path() +
                                             ": entries out of key order after key number " +
                                             std::to_string(k) + "; run `noldb3 check`");
            return indx;
        }
    }

    IndexFile& f_;
    IDXFILE* h_;
    const WalkOptions& opt_;
    EntrySink& sink_;
    Joiner joiner_;
    ReadBracket bracket_;
    Progress progress_{"dump: entries"};
    int64_t listed_ = 0;
    int batch_ = 0;
    int failed_searches_ = 0;
    bool damaged_ = false;
};

// The dump's lines: a heading a key number, then its entries as text, or
// JSON objects alone. Key number 29's entries are shown as record images.
class DumpLines final : public EntrySink {
public:
    DumpLines(IndexFile& f, Output& out, const DumpOptions& opt)
        : f_(f), out_(out), json_(opt.json), fields_(parse_field_types(opt.fields)) {}
    void key_number(int k) override {
        if (!json_) {
            std::string head = "# key number " + std::to_string(k) + ": ";
            out_.line(head + (k == nol::kImageKey ? "record images" : type_name(f_.type(k))));
        }
    }
    void entry(const Listed& e) override {
        if (e.keynum != nol::kImageKey) {
            out_.line(json_ ? listed_json(e).dump() : listed_text(e));
            return;
        }
        const ImageView v = read_image(e.rcval, e.data, fields_);
        if (json_) {
            nlohmann::json j = listed_json(e);
            put_image(j, v);
            out_.line(j.dump());
            return;
        }
        std::string line = std::to_string(e.keynum) + image_text(v);
        if (e.pieces > 1) line += " pieces=" + std::to_string(e.pieces);
        if (e.broken) line += " (pieces out of order)";
        out_.line(line);
    }
    bool closed() const override { return out_.closed(); }

private:
    IndexFile& f_;
    Output& out_;
    bool json_;
    std::string fields_;
};

}  // namespace

int walk_entries(IndexFile& f, const WalkOptions& opt, EntrySink& sink) {
    return Walker(f, opt, sink).run();
}

int run_dump(const DumpOptions& opt) {
    IndexFile f(opt.file, false, opt.segments);
    Output out;
    DumpLines lines(f, out, opt);
    WalkOptions walk{opt.keynum, opt.items};
    walk.images = true;
    int rc = walk_entries(f, walk, lines);
    out.finish();
    f.close();
    return rc;
}

}  // namespace noltool
