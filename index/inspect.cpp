// A look at a file a rebuild or a conversion has just written, before
// anyone relies on it: its tree checked, and every item walked.
#include <algorithm>

#include "btree/structure_check.h"
#include "index/maintenance.h"
#include "storage/library.h"
#include "storage/openclose.h"

namespace nol {

Inspection inspect_file(const char* name, const std::function<void(const DamagedItem&)>& found,
                        const std::function<void(int keynum)>& progress) {
    NOL_API_GUARD;
    Inspection ins;
    IDXFILE h{};
    ins.status = open_sequence(&h, name, 'E', 1);
    if (ins.status != 0) return ins;
    std::copy(std::begin(h.keytype), std::end(h.keytype), ins.keytypes);
    ins.nodes = h.nodecount;
    CheckOptions copt;
    copt.pieces = false;  // items with pieces missing are the walk's to list
    const TreeReport rep = check_structure(&h, copt);
    if (!rep.sound()) {
        ins.status = KR_DAMAGED;
        ins.fault = describe(rep);
    }
    ins.walk = walk_items(&h, found ? found : [](const DamagedItem&) {}, progress);
    if (int16_t rc = close_or_drop(&h); rc != 0 && ins.status == 0) ins.status = rc;
    return ins;
}

}  // namespace nol
