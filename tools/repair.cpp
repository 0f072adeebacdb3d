// rebuild, check --pieces and convert: the commands for files that
// something has already gone wrong with. None of them ever writes the
// file it reads; a rebuild in place replaces the file only with a
// complete, checked copy, in one step.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "database/rebuild.h"
#include "index/maintenance.h"
#include "tools/commands.h"
#include "tools/indexfile.h"

namespace noltool {
namespace {

// Cache buffers for the new file: enough for its interior nodes and the
// leaves being filled, never more than a bounded amount of memory.
constexpr int64_t kMinBuffers = 256;
constexpr int64_t kMaxBuffers = 16384;  // 16 MB of node images

// The error_code overload turns a failed lookup into false, so a missing path, an unreadable one
// and a directory all end in the same ToolError instead of a filesystem exception.
void require_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw ToolError(kExitFail, path + ": no such file");
}

// Asks for one buffer per node slot of the old file plus 64, within the two limits: 100 slots give
// 256 buffers, 1000 give 1064 and 100000 give 16384. A size that cannot be read counts as 0 slots
// and gives the minimum. The upper limit also keeps the cast to int32_t from losing anything.
void size_cache(const std::string& old_file) {
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(old_file, ec));
    const int64_t slots = ec ? 0 : size / KR_NODELEN;
    const int16_t rc = KRBUFNUML(static_cast<int32_t>(std::clamp(slots + 64, kMinBuffers, kMaxBuffers)));
    if (rc != 0) fail_call(old_file, "KRBUFNUML", rc);
}

// Only the low seven bits of dbyte are shown as the piece number; the top bit is masked off.
std::string entry_label(const nol::EntryNote& n, unsigned type) {
    return "key " + std::to_string(n.keynum) + " " +
           key_text(type, nullptr, n.key.data(), n.key.size()) + " record " +
           std::to_string(n.rcval) + " piece " + std::to_string(n.dbyte & 0x7F);
}

void print_notes(Output& out, const std::string& file, const nol::CopyStats& stats,
                 const uint8_t* keytypes) {
    // The key type is looked up before the kind is known, so keytypes must be readable at index 0
    // too, which a damaged leaf with no known entry uses.
    for (const nol::EntryNote& n : stats.notes) {
        const unsigned type = keytypes[n.keynum] & 31u;
        const std::string at = file + ": slot " + std::to_string(n.slot) + ": ";
        if (n.kind == nol::EntryNote::Kind::Conflict) {
            out.line(at + entry_label(n, type) + " was stored twice with different data; kept " +
                     data_text(n.kept_data.data(), n.kept_data.size()) + ", left out " +
                     data_text(n.dropped_data.data(), n.dropped_data.size()));
        } else {
            // A keynum of 0 means there is no entry to name, so only the slot and the status are
            // printed.
            out.line(at + "damaged leaf (" + status_text(n.status) + ")" +
                     (n.keynum != 0 ? "; not copied from " + entry_label(n, type) + " on" : ""));
        }
    }
    // The counters can exceed the number of notes kept. With 120 conflicts, 5 bad leaves and 100
    // notes, the line reports 25 more.
    const int64_t noted = static_cast<int64_t>(stats.notes.size());
    if (stats.conflicts + stats.bad_leaves > noted)
        out.line(file + ": (" + std::to_string(stats.conflicts + stats.bad_leaves - noted) +
                 " more not listed)");
}

std::string damaged_line(const std::string& file, const nol::DamagedItem& d) {
    return file + ": pieces out of order: key " + std::to_string(d.keynum) + " " +
           key_text(d.keytype & 31u, nullptr, d.key.data(), d.key.size()) + " record " +
           std::to_string(d.rcval) + ": " + std::to_string(d.pieces) + " pieces remain, " +
           std::to_string(d.data.size()) + " bytes" + (d.truncated ? " (and more)" : "");
}

// A finished file's check, its damaged items listed under `label`.
nol::Inspection inspect(const std::string& path, const std::string& label, Output& out) {
    nol::Inspection ins = nol::inspect_file(
        path.c_str(), [&](const nol::DamagedItem& d) { out.line(damaged_line(label, d)); });
    // Failed walk steps do not always show in status, so the last failure is moved there. Callers
    // that test status alone, such as rebuild_into and run_convert, then see them.
    if (ins.walk.failed_steps != 0 && ins.status == 0) ins.status = ins.walk.last_failure;
    return ins;
}

// Mixes two sources: the entry, duplicate, conflict and leaf counts come from the copying, while
// the damaged runs and the node count after come from inspecting the new file.
std::string summary(const nol::BuildStats& s, const nol::Inspection& ins, int64_t nodes_before) {
    return std::to_string(s.entries) + " entries copied, " + std::to_string(s.duplicates) +
           " duplicates skipped, " + std::to_string(s.conflicts) + " conflicting versions, " +
           std::to_string(s.bad_leaves) + " damaged leaves, " + std::to_string(ins.walk.damaged) +
           " damaged runs found; nodes: " + std::to_string(nodes_before) + " before, " +
           std::to_string(ins.nodes) + " after";
}

// Declared noreturn, so fail_call at the end must not return either. Callers rely on this and go
// on without a return of their own.
[[noreturn]] void build_failed(const std::string& file, const std::string& made, int16_t rc) {
    if (rc == KR_OLDFILE)
        throw ToolError(kExitFail, file + ": cannot be read alone (another program may have it "
                                          "open, or its header cannot be read)");
    if (rc == KR_NEWFILE)
        throw ToolError(kExitFail, made + ": cannot be created (it exists, or the key types of " +
                                       file + " are damaged)");
    fail_call(made, "CBUILD", rc);
}

// Into a new file: the old one is only read.
int rebuild_into(const std::string& file, const std::string& made) {
    Output out;
    nol::BuildStats stats;
    int16_t rc;
    {
        // The block ends the Progress object before any result is reported.
        Progress progress("rebuild: node slots read");
        nol::BuildOptions bopt;
        bopt.progress = [&](int64_t n, int64_t total) { progress.update(n, total); };
        rc = nol::bulk_build(file.c_str(), made.c_str(), bopt, &stats);
    }
    // Only these two codes stop here. After any other failure the new file is still inspected and
    // described, and the nonzero rc gives kExitNo at the end.
    if (rc == KR_OLDFILE || rc == KR_NEWFILE) build_failed(file, made, rc);
    // Must come before print_notes, which needs the key types that the inspection read from the
    // new file. The notes still carry the old file's name, as their slot numbers belong to it.
    const nol::Inspection ins = inspect(made, made, out);
    print_notes(out, file, stats, ins.keytypes);
    out.line(made + ": rebuilt: " + summary(stats, ins, stats.slots));
    if (!ins.fault.empty()) out.line(made + ": " + ins.fault);
    out.finish();
    return rc == 0 && ins.status == 0 ? kExitOk : kExitNo;
}

// In place, by the rules of the database rebuild: the file's name never
// holds anything but the old file or the whole, checked new one.
int rebuild_in_place(const std::string& file) {
    Output out;
    nol::RebuildReport rep;
    int16_t rc;
    {
        // Two progress displays follow each other. The first call of keynums destroys the slots
        // display before it creates its own, so they never exist together. The slots callback must
        // not run after that, because it dereferences an optional that is then empty.
        std::optional<Progress> slots(std::in_place, "rebuild: node slots read");
        std::optional<Progress> keys;
        nol::RebuildOptions ropt;
        ropt.slots = [&](int64_t n, int64_t total) { slots->update(n, total); };
        ropt.keynums = [&](int k) {
            if (!keys) {
                slots.reset();
                keys.emplace("rebuild: key numbers checked");
            }
            keys->update(k, KR_LOCKKEY);
        };
        // The rebuild's own check reports through this callback, under the name of the original
        // file.
        ropt.damaged = [&](const nol::DamagedItem& d) { out.line(damaged_line(file, d)); };
        rc = nol::rebuild_in_place(file, ropt, &rep);
    }
    const std::string& made = rep.temp;
    if (made.empty()) throw ToolError(kExitFail, file + ": no temporary name can be formed for it");
    // Has to be tested before build_failed, which would give its general message for every
    // KR_NEWFILE. The negative old_stamp.size picks out the left-over temporary file.
    if (rc == KR_NEWFILE && rep.build.old_stamp.size < 0)
        throw ToolError(kExitFail, made + ": a left-over temporary file that cannot be removed");
    if (rc == KR_OLDFILE || rc == KR_NEWFILE) build_failed(file, made, rc);
    // No copy exists in this case, so there is nothing to inspect. If the disk filled up with the
    // copy already there, control goes on and its contents are reported.
    if (rc == KR_DISKFULL && !std::filesystem::exists(made))
        throw ToolError(kExitFail, file + ": too little free space beside it for the rebuilt copy; "
                                          "it is unchanged");

    // When the rebuild checked the copy, that result is used and its damaged items have already
    // been listed through ropt.damaged. Otherwise the copy is inspected here, and its items are
    // listed under its own name.
    nol::Inspection ins = rep.check;
    if (!rep.checked) ins = inspect(made, made, out);  // a copy that failed: what it holds
    print_notes(out, file, rep.build, ins.keytypes);
    // The copy passed through its check stage but did not take the old file's place. The output is
    // finished first, because the throw skips the call to finish further down. The copy is named
    // so that the user can find it.
    if (rep.checked && rc != 0) {
        out.finish();
        if (rc == KR_BUSY || rc == KR_OLDFILE)
            throw ToolError(kExitFail, file + ": another program opened or changed it during the "
                                              "rebuild; it is unchanged, the rebuilt copy is " + made);
        throw ToolError(kExitFail, file + ": not replaced (" + status_text(rc) +
                                       (ins.fault.empty() ? "" : "; " + ins.fault) +
                                       "); it is unchanged, the rebuilt copy is " + made);
    }
    // A nonzero rc gets this far only when the copy was not checked, since the checked case has
    // thrown above. The result then still lies under the temporary name.
    out.line((rc == 0 ? file : made) + ": rebuilt: " + summary(rep.build, ins, rep.build.slots));
    if (!ins.fault.empty()) out.line(made + ": " + ins.fault);
    if (rc != 0)
        out.line(file + ": unchanged, as some of its leaves could not be copied whole; the "
                        "rebuilt copy is " + made);
    if (ins.walk.failed_steps != 0)
        out.line(file + ": " + std::to_string(ins.walk.failed_steps) + " walk steps failed (last: " +
                 status_text(ins.walk.last_failure) + ")");
    out.finish();
    // The failed steps are tested separately because rep.check does not pass through inspect,
    // which would have moved them into status.
    return rc == 0 && ins.status == 0 && ins.walk.failed_steps == 0 ? kExitOk : kExitNo;
}

}  // namespace

// The file is tested before the cache is sized; otherwise a missing file would just look like one
// of size 0 to size_cache. With an output name the old file is left in place, without one it is
// replaced.
int run_rebuild(const RebuildOptions& opt) {
    require_file(opt.file);
    size_cache(opt.file);
    return opt.out ? rebuild_into(opt.file, *opt.out) : rebuild_in_place(opt.file);
}

// Walks the file and has its damaged runs copied to side, which must be a name not yet in use.
// Each run is listed as it is met, and the totals follow.
int run_check_pieces(const std::string& file, const std::string& side) {
    require_file(file);
    Output out;
    nol::WalkStats walk;
    int16_t rc;
    {
        Progress progress("check: key numbers walked");
        rc = nol::check_pieces(
            file.c_str(), side.c_str(),
            [&](const nol::DamagedItem& d) { out.line(damaged_line(file, d) + ", copied"); },
            [&](int k) { progress.update(k, KR_LOCKKEY); }, &walk);
    }
    if (rc == KR_EXISTS) throw ToolError(kExitFail, side + ": exists already; name a new file");
    // KR_DAMAGEDKEY is a finding and not a failed call, so the totals are still printed and the
    // command ends with kExitNo.
    if (rc != 0 && rc != KR_DAMAGEDKEY) fail_call(file, "CCHECK", rc);
    if (walk.failed_steps != 0)
        out.line(file + ": " + std::to_string(walk.failed_steps) + " walk steps failed (last: " +
                 status_text(walk.last_failure) + "); run `noldb3 check` for the tree's faults");
    out.line(file + ": " + std::to_string(walk.items) + " items walked, " +
             std::to_string(walk.damaged) + " damaged runs copied to " + side);
    out.finish();
    return rc == 0 ? kExitOk : kExitNo;
}

// Runs like rebuild_into: copy, inspect the new file, then print the notes with the key types
// found there. Codes other than KR_OLDFILE and KR_NEWFILE do not stop it, but make it return
// kExitNo.
int run_convert(const std::string& old_file, const std::string& new_file) {
    require_file(old_file);
    size_cache(old_file);
    Output out;
    nol::CopyStats stats;
    int16_t rc;
    {
        Progress progress("convert: node slots read");
        rc = nol::convert_file(old_file.c_str(), new_file.c_str(), &stats,
                               [&](int64_t n, int64_t total) { progress.update(n, total); });
    }
    if (rc == KR_OLDFILE) throw ToolError(kExitFail, old_file + ": cannot be read alone");
    if (rc == KR_NEWFILE) throw ToolError(kExitFail, new_file + ": cannot be created (it exists?)");
    const nol::Inspection ins = inspect(new_file, new_file, out);
    print_notes(out, old_file, stats, ins.keytypes);
    // summary takes a BuildStats, while convert_file fills only its CopyStats base. The base part
    // is copied over and the other members keep their initial values.
    nol::BuildStats s;
    static_cast<nol::CopyStats&>(s) = stats;
    std::error_code ec;
    // The node count before is worked out from the file size: KR_BLOCKLEN bytes are taken off and
    // the rest is divided by KR_NODELEN, so KR_BLOCKLEN plus ten nodes gives 10. An unreadable
    // size, or one below KR_BLOCKLEN, is shown as 0, which also avoids a negative count.
    const auto size = static_cast<int64_t>(std::filesystem::file_size(old_file, ec));
    out.line(new_file + ": converted: " +
             summary(s, ins, ec || size < KR_BLOCKLEN ? 0 : (size - KR_BLOCKLEN) / KR_NODELEN));
    out.finish();
    return rc == 0 && ins.status == 0 ? kExitOk : kExitNo;
}

}  // namespace noltool
