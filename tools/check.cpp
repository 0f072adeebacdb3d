// check: the structure checker over the whole file, piece numbering
// included, then the checksum of every record image. Exit status 0 sound,
// 1 damaged, 2 could not be read.
#include "btree/structure_check.h"
#include "records/image.h"
#include "tools/commands.h"
#include "tools/indexfile.h"
#include "tools/listing.h"
#include "tools/recordimage.h"

namespace noltool {
namespace {

// Images whose checksum is wrong or that are too short for their header.
class ImageCheck final : public EntrySink {
public:
    ImageCheck(const CheckOptions& opt, Output& out) : opt_(opt), out_(out) {}
    void entry(const Listed& e) override {
        ++images;
        const auto fault = image_fault(read_image(e.rcval, e.data, {}));
        if (!fault) return;
        if (++damaged <= opt_.max_faults)
            out_.line(opt_.file + ": record " + std::to_string(e.rcval) + ": " + *fault);
    }
    int64_t images = 0;
    int damaged = 0;

private:
    const CheckOptions& opt_;
    Output& out_;
};

}  // namespace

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
    for (const auto& fault : rep.faults)
        out.line(opt.file + ": " +
                 (fault.node >= 0 ? "node " + std::to_string(fault.node) : "header") + ": " +
                 fault.what);
    if (rep.truncated) out.line(opt.file + ": (more faults not listed; see --max-faults)");
    ImageCheck images(opt, out);
    WalkOptions walk{nol::kImageKey, true};
    const bool walked = walk_entries(f, walk, images) == kExitOk;
    if (images.damaged > opt.max_faults)
        out.line(opt.file + ": (more damaged images not listed; see --max-faults)");
    f.close();
    note_unordered(f, rep.entries_per_keynum);
    const std::string image_count =
        images.images > 0 ? ", " + std::to_string(images.images) + " record images" : "";
    if (!rep.sound() || images.damaged > 0 || !walked) {
        out.line(opt.file + ": DAMAGED: " + std::to_string(rep.faults.size()) +
                 (rep.truncated ? " or more" : "") + " faults, " + std::to_string(images.damaged) +
                 " damaged record images");
        out.finish();
        return kExitNo;
    }
    out.line(opt.file + ": sound: " + std::to_string(rep.entries) + " entries (" +
             std::to_string(rep.items) + " items) in " + std::to_string(rep.leaves) +
             " leaves and " + std::to_string(rep.interior) + " interior nodes, " +
             std::to_string(rep.free_nodes) + " free nodes" + image_count);
    out.finish();
    return kExitOk;
}

}  // namespace noltool
