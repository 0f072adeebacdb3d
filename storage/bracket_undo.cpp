// Before-images of an outermost write bracket and their restoring.
#include "storage/bracket_undo.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "storage/nodecache.h"

namespace nol {
namespace {

// A look along the images is quicker than a set while they are few: most
// calls change one to three nodes.
constexpr size_t kLinearKept = 8;

// One per handle that ever recorded; calls never overlap, and a program
// has few handles in a write bracket at once.
std::vector<std::unique_ptr<BracketUndo>>& recordings() {
    // Held through unique_ptr so that last_ and the pointers handed out by active_for stay valid
    // when the vector grows; entries are reused, not erased.
    static std::vector<std::unique_ptr<BracketUndo>> all;
    return all;
}

std::vector<const IDXFILE*>& unrestored_handles() {
    static std::vector<const IDXFILE*> all;
    return all;
}

}  // namespace

int BracketUndo::active_ = 0;
BracketUndo* BracketUndo::last_ = nullptr;
bool BracketUndo::any_unrestored_ = false;

// A handle has at most one recording, because begin looks for its own before taking another. So
// when last_ belongs to the handle, its flag settles the answer without a search.
BracketUndo* BracketUndo::active_for(const IDXFILE* handle) {
    if (last_ != nullptr && last_->handle_ == handle) return last_->recording_ ? last_ : nullptr;
    for (auto& r : recordings())
        if (r->recording_ && r->handle_ == handle) return r.get();
    return nullptr;
}

// The update counter lastupd is left out: begin keeps it apart, so a change to it alone does not
// make changed() true, and restore does not set it back.
BracketUndo::Fields BracketUndo::fields_of(const IDXFILE* h) {
    Fields f{};
    f.rootnde = h->rootnde;
    f.nextnde = h->nextnde;
    f.nextrec = h->nextrec;
    f.freenode = h->freenode;
    f.datacount = h->datacount;
    f.usercount = h->usercount;
    f.levels = h->levels;
    std::memcpy(f.keytype, h->keytype, sizeof f.keytype);
    return f;
}

void BracketUndo::begin(IDXFILE* handle) {
    // The handle's own recording, else one no handle uses now.
    BracketUndo* u = last_ != nullptr && last_->handle_ == handle ? last_ : nullptr;
    for (size_t i = 0; u == nullptr && i < recordings().size(); ++i) {
        BracketUndo* r = recordings()[i].get();
        if (r->handle_ == handle) {
            u = r;
            break;
        }
        // An idle recording is only a provisional choice. Taking it while the handle's own sits
        // further on would leave two entries for one handle.
        if (!r->recording_) {
            // Free, unless the handle's own comes later.
            u = r;
            for (size_t j = i + 1; j < recordings().size(); ++j)
                if (recordings()[j]->handle_ == handle) u = recordings()[j].get();
        }
    }
    if (u == nullptr) {
        recordings().push_back(std::make_unique<BracketUndo>());
        u = recordings().back().get();
        u->images_.reserve(kLinearKept);
    }
    // Beginning again on a recording that is still active starts it afresh and must not count it
    // twice, since finish subtracts one only.
    if (!u->recording_) ++active_;
    last_ = u;
    u->handle_ = handle;
    u->recording_ = true;
    u->fields_ = fields_of(handle);
    u->lastupd_ = handle->lastupd;
    u->images_.clear();
    u->drop_kept();
}

BracketUndo* BracketUndo::wants(const IDXFILE* handle, int32_t node) {
    BracketUndo* r = active_for(handle);
    // Nodes numbered from the starting nextnde on need no image: restore sets nextnde back below
    // them.
    if (r == nullptr || node >= r->fields_.nextnde) return nullptr;
    if (r->images_.size() <= kLinearKept) {
        for (const Image& i : r->images_)
            if (i.node == node) return nullptr;
    } else if (r->kept_.count(node) != 0) {
        return nullptr;
    }
    return r;
}

// Call this only after wants returned the recording, and before the node changes. A second image
// of the same node would be written back after the first and undo its restoring.
void BracketUndo::keep(int32_t node, const NODEIMAGE& image) {
    // Built in place: the image is copied once.
    Image& kept = images_.emplace_back();
    kept.node = node;
    copy_image(&kept.image, &image, sizeof image);
    // The set is filled when it is first needed: images 1 to 8 are searched in place, the ninth
    // puts all nine numbers in, and each later one adds just its own. wants switches at the same
    // size.
    if (images_.size() > kLinearKept) {
        if (kept_.empty())
            for (const Image& i : images_) kept_.insert(i.node);
        else
            kept_.insert(node);
    }
}

bool BracketUndo::changed() const {
    if (!images_.empty()) return true;
    return !(fields_of(handle_) == fields_);
}

// A node that fails does not stop the rest; the first error is returned, and the header fields are
// put back regardless.
int16_t BracketUndo::restore() {
    int16_t first = 0;
    for (const Image& i : images_) {
        int16_t rc = restore_node(handle_, i.node, &i.image);
        if (rc != 0 && first == 0) first = rc;
    }
    IDXFILE* h = handle_;
    h->rootnde = fields_.rootnde;
    h->nextnde = fields_.nextnde;
    h->nextrec = fields_.nextrec;
    h->freenode = fields_.freenode;
    h->datacount = fields_.datacount;
    h->usercount = fields_.usercount;
    h->levels = fields_.levels;
    std::memcpy(h->keytype, fields_.keytype, sizeof h->keytype);
    // The file's header may hold the new fields already.
    h->hdrdirty = 1;
    // The last descent's path runs through the new tree.
    h->pathkey = -1;
    return first;
}

int32_t BracketUndo::counter_at_begin(const IDXFILE* handle) {
    const BracketUndo* r = active_for(handle);
    return r != nullptr ? r->lastupd_ : handle->lastupd;
}

// True means a restore was tried, not that it succeeded: a failed one puts the handle on the
// unrestored list, once. The recording ends either way.
bool BracketUndo::finish(IDXFILE* handle, bool failed) {
    BracketUndo* r = active_for(handle);
    if (r == nullptr) return false;
    bool restored = false;
    if (failed && r->changed()) {
        restored = true;
        if (r->restore() != 0 && !unrestored(handle)) {
            unrestored_handles().push_back(handle);
            any_unrestored_ = true;
        }
    }
    r->recording_ = false;
    --active_;
    r->images_.clear();
    r->drop_kept();
    return restored;
}

void BracketUndo::forget(const IDXFILE* handle) {
    for (auto& r : recordings())
        if (r->handle_ == handle) {
            if (r->recording_) --active_;
            r->recording_ = false;
            // Cleared so that a later handle at the same address does not match this entry, which
            // begin may now give to another handle.
            r->handle_ = nullptr;
            r->images_.clear();
            r->drop_kept();
        }
    auto& bad = unrestored_handles();
    bad.erase(std::remove(bad.begin(), bad.end(), handle), bad.end());
    // Other handles may still be listed, so the flag follows what is left.
    any_unrestored_ = !bad.empty();
}

// A handle stays listed through later brackets, even successful ones, until forget removes it.
bool BracketUndo::unrestored_slow(const IDXFILE* handle) {
    const auto& bad = unrestored_handles();
    return std::find(bad.begin(), bad.end(), handle) != bad.end();
}

}  // namespace nol
