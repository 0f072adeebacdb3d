// What an outermost write bracket changed, kept so that a call that fails
// part-way leaves no half-done tree: the image every node had before its
// first change in the bracket, and the header fields as they were when the
// bracket began. On failure the images go back into the cache, dirty (the
// file may hold some of the new images already; the next write-back or
// the close puts the old ones over them), and the fields back into the
// handle, due for writing.
//
// Use: the write bracket calls begin() at its outermost start and finish()
// at its outermost end; the node cache calls wants()/keep() before a node
// of a recording handle gets a new image. A journal can take the images of
// a bracket from images() before its changes reach the file.
//
// Nodes at or past the bracket's first never-used node are not kept: the
// restored node counter makes them unused again.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

namespace nol {

class BracketUndo {
public:
    struct Image {
        // Left uninitialised: keep() fills it, and zeroing 1 KB first
        // would double the cost of every node's first change.
        Image() {}  // user-provided: a defaulted one would zero it
        int32_t node;
        NODEIMAGE image;  // the library's byte order
    };

    // Starts recording the handle's outermost write bracket; whatever an
    // earlier bracket of the handle left is dropped.
    static void begin(IDXFILE* handle);
    // Ends the handle's recording. With `failed` and anything changed, the
    // before-images and header fields are put back first; true when that
    // happened (the caller then drops positions built on the new tree).
    static bool finish(IDXFILE* handle, bool failed);
    // The handle's update counter as its recording began (its counter now
    // when it records nothing). A journaled bracket that fails with none of
    // its commits laid for sure puts it back: a counter its header took
    // that never reached the file is the one the next program's commit
    // leaves, which must not pass for this handle's.
    static int32_t counter_at_begin(const IDXFILE* handle);
    // Drops the handle's recording and its unrestored mark (open, close).
    static void forget(const IDXFILE* handle);

    // Whether any handle records: the cache's test before looking further.
    static bool any() { return active_ != 0; }
    // The handle's recording when node n's image before the bracket is
    // still to be kept, else null.
    static BracketUndo* wants(const IDXFILE* handle, int32_t node);
    // Keeps node n's image as it is before its first change.
    void keep(int32_t node, const NODEIMAGE& image);

    // A handle whose images could be put neither into the cache nor into
    // the file: what it would write is a half-done tree, so it writes
    // nothing more until it is reopened.
    static bool unrestored(const IDXFILE* handle) {
        return any_unrestored_ && unrestored_slow(handle);
    }

    // The images kept so far, in the order of first change.
    std::span<const Image> images() const { return images_; }

private:
    struct Fields {
        int32_t rootnde, nextnde, nextrec, freenode, datacount, usercount;
        int16_t levels;
        uint8_t keytype[32];
        bool operator==(const Fields&) const = default;
    };
    static Fields fields_of(const IDXFILE* handle);
    static bool unrestored_slow(const IDXFILE* handle);
    // The recording of a handle now in a write bracket, else null; the one
    // that began last is looked at first.
    static BracketUndo* active_for(const IDXFILE* handle);
    bool changed() const;
    // 0, or the status of the first image that could not be put back.
    int16_t restore();
    // Most brackets never fill the set: clearing an empty one still zeroes
    // its buckets, once or twice a call.
    void drop_kept() {
        if (!kept_.empty()) kept_.clear();
    }

    IDXFILE* handle_ = nullptr;
    bool recording_ = false;
    Fields fields_{};
    int32_t lastupd_ = 0;
    std::vector<Image> images_;
    // The nodes kept, once there are too many for a look along images_.
    std::unordered_set<int32_t> kept_;

    static int active_;
    static BracketUndo* last_;
    static bool any_unrestored_;
};

}  // namespace nol
