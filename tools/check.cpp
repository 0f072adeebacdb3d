// check: the structure checker over the whole file, piece numbering
// included. Exit status 0 sound, 1 damaged, 2 could not be read.
#include "btree/structure_check.h"
#include "tools/commands.h"
#include "tools/indexfile.h"

namespace noltool {

int run_check(const CheckOptions& opt) {
    IndexFile f(opt.file, false, opt.segments);
    Output out;
    nol::TreeReport rep;
    {
        // The whole check sees one state of the file: other programs wait
        // for it to end before they change anything.
        ReadBracket bracket(f);
        Progress progress("check: nodes read");
        nol::CheckOptions copt;
        copt.max_faults = static_cast<size_t>(opt.max_faults);
        copt.pieces = true;
        copt.progress = [&](int64_t done, int64_t total) { progress.update(done, total); };
        rep = nol::check_structure(f.h(), copt);
    }
    f.close();
    note_unordered(f, rep.entries_per_keynum);
    for (const auto& fault : rep.faults)
        out.line(opt.file + ": " +
                 (fault.node >= 0 ? "node " + std::to_string(fault.node) : "header") + ": " +
                 fault.what);
    if (rep.truncated) out.line(opt.file + ": (more faults not listed; see --max-faults)");
    if (!rep.sound()) {
        out.line(opt.file + ": DAMAGED: " + std::to_string(rep.faults.size()) +
                 (rep.truncated ? " or more" : "") + " faults");
        out.finish();
        return kExitNo;
    }
    out.line(opt.file + ": sound: " + std::to_string(rep.entries) + " entries (" +
             std::to_string(rep.items) + " items) in " + std::to_string(rep.leaves) +
             " leaves and " + std::to_string(rep.interior) + " interior nodes, " +
             std::to_string(rep.free_nodes) + " free nodes");
    out.finish();
    return kExitOk;
}

}  // namespace noltool
