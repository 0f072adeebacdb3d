// info: the header's values, the key types and entry counts, and how full
// the nodes are.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "btree/structure_check.h"
#include "tools/commands.h"
#include "tools/indexfile.h"

namespace noltool {
namespace {

// Pads the label with spaces so that values start at column 20: "  levels" is 8 characters long
// and gets 12 spaces. A label already 20 or more characters long still gets one space, so name and
// value never run together.
std::string field(const std::string& name, const std::string& value) {
    std::string out = "  " + name;
    out.resize(std::max<size_t>(out.size() + 1, 20), ' ');
    return out + value;
}

// The texts begin with a space because they are appended straight to a table row; a key number
// without a special role adds nothing.
const char* keynum_role(int k) {
    switch (k) {
    case KR_FREERECKEY: return " (reusable record numbers)";
    case KR_IMAGEKEY: return " (record images)";
    case KR_LOCKKEY: return " (semaphores and record locks)";
    default: return "";
    }
}

}  // namespace

// A damaged structure is part of the report, not a failure: the result is kExitOk either way, so a
// script that needs a verdict cannot take it from this exit code.
int run_info(const std::string& file, const SegmentMap& segments) {
    IndexFile f(file, false, segments);
    IDXFILE* h = f.h();
    Output out;
    nol::TreeReport rep;
    int32_t updcount;
    {
        // One bracket: the header values and the tree are one picture.
        ReadBracket bracket(f);
        // Read inside the bracket, so that it belongs to the same state of the file as the tree
        // report. A count of 0 is printed as "unreadable" below.
        updcount = UPDREAD(h);
        Progress progress("info: nodes read");
        nol::CheckOptions copt;
        copt.pieces = false;
        // The callback holds `progress` by reference, which works because both live until the end
        // of this block and check_structure is called within it.
        copt.progress = [&](int64_t done, int64_t total) { progress.update(done, total); };
        // `rep` and `updcount` are declared outside the block so that they outlast the bracket;
        // the report is printed after it has ended.
        rep = nol::check_structure(h, copt);
    }
    // Zeroed first, so that a stat that fails shows a file of 0 bytes rather than stray memory.
    struct stat st {};
    ::stat(file.c_str(), &st);

    out.line(file);
    out.line(field("opened", f.shared() ? "shared, read only" : "exclusively, read only"));
    out.line(field("byte order", h->byteorder[0] == 1 ? "low byte first" : "high byte first"));
    out.line(field("update counter", updcount != 0 ? std::to_string(updcount) : "unreadable"));
    out.line(field("root node", std::to_string(h->rootnde)));
    out.line(field("levels", std::to_string(h->levels)));
    out.line(field("node slots", std::to_string(h->nodecount) + " (file of " +
                                     std::to_string(st.st_size) + " bytes)"));
    out.line(field("next node", std::to_string(h->nextnde)));
    // The count comes from the tree check, the first node from the header. A negative freenode
    // stands for no first node and is left out.
    out.line(
        field("free list", std::to_string(rep.free_nodes) + " nodes" +
                               (h->freenode >= 0 ? ", first " + std::to_string(h->freenode) : "")));
    out.line(field("record counter", std::to_string(h->nextrec)));
    out.line(field("data count", std::to_string(h->datacount)));
    out.line(field("user counter", std::to_string(h->usercount)));
    std::string custom = std::to_string(h->customlen) + " bytes";
    // The contents are shown only for lengths 1 to 512; other lengths print the number alone. Text
    // appears whole, other bytes as at most 32 in hex (64 digits) followed by "..." when more
    // remain.
    if (h->customlen > 0 && h->customlen <= 512) {
        size_t n = static_cast<size_t>(h->customlen);
        custom +=
            ": " + (is_text(h->custom, n) ? quote(h->custom, n)
                                          : "hex:" + to_hex(h->custom, std::min<size_t>(n, 32)) +
                                                (n > 32 ? "..." : ""));
    }
    out.line(field("custom area", custom));

    out.line("  key numbers");
    for (int k = 0; k < 32; ++k) {
        unsigned t = f.type(k);
        int64_t n = rep.entries_per_keynum[static_cast<size_t>(k)];
        // Type 0 is also the type "string", so a string key number without entries is skipped,
        // while one of another type is listed even when empty.
        if (t == 0 && n == 0) continue;
        char line[160];
        std::snprintf(line, sizeof line, "    %2d  %-10s %8lld entries%s", k, type_name(t).c_str(),
                      static_cast<long long>(n), keynum_role(k));
        out.line(line);
    }

    out.line("  tree");
    out.line("    " + std::to_string(rep.leaves) + " leaves, " + std::to_string(rep.interior) +
             " interior nodes, " + std::to_string(rep.free_nodes) + " free, " +
             std::to_string(rep.unreachable) + " unreachable");
    char avg[64];
    // A tree without leaves prints 0.0 instead of dividing by zero.
    std::snprintf(avg, sizeof avg, "%.1f", rep.leaves > 0 ? double(rep.entries) / rep.leaves : 0.0);
    out.line("    " + std::to_string(rep.entries) + " entries, " + std::to_string(rep.items) +
             " items, " + avg + " entries per leaf");
    out.line("    node fill (bytes used of the 1006 of a node's entry area):");
    // At least 1, because the bar length below is divided by it and every class may be empty.
    const int32_t most = std::max(1, *std::max_element(rep.fill.begin(), rep.fill.end()));
    for (size_t i = 0; i < rep.fill.size(); ++i) {
        char line[128];
        // Scales the fullest class to 40 marks and rounds up, so that a class with a single node
        // still shows one. With most = 80, a count of 1 gives (40 + 79) / 80 = 1, 80 gives 3279 /
        // 80 = 40, and 0 gives 0. The product is taken in 64 bits because a large count times 40
        // can exceed 32.
        int bar = static_cast<int>((int64_t{rep.fill[i]} * 40 + most - 1) / most);
        std::snprintf(line, sizeof line, "    %3zu-%3zu%%  %6d  %s", i * 10, i * 10 + 10,
                      rep.fill[i], std::string(static_cast<size_t>(bar), '#').c_str());
        out.line(line);
    }
    note_unordered(f, rep.entries_per_keynum);
    if (rep.sound()) {
        out.line(field("structure", "sound"));
    } else {
        // The "+" marks the number as a lower bound, since a truncated report holds only part of
        // the faults.
        out.line(field("structure", "DAMAGED: " + std::to_string(rep.faults.size()) +
                                        (rep.truncated ? "+" : "") +
                                        " faults; `noldb3 check` lists them"));
    }
    out.finish();
    f.close();
    return kExitOk;
}

}  // namespace noltool
