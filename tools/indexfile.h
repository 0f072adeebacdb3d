// Opening an index file for the tool, with messages a person can act on
// when the file is missing, foreign, damaged or busy; read brackets; the
// progress line; and output that stops quietly when its reader goes away.
#pragma once

#include <noldb3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tools/keytext.h"

namespace noltool {

// "status -5: header signature wrong: ..."
std::string status_text(int16_t status);
// "FILE: CALL failed with status N (meaning)"
[[noreturn]] void fail_call(const std::string& file, const std::string& call, int16_t status,
                            int code = kExitFail);

// An open index file. Reading commands open it shared and read only, so
// that programs using it meanwhile are not disturbed; writing commands
// open it shared for reading and writing. Without byte locks the library
// falls back to an exclusive open, which the tool reports on stderr.
class IndexFile {
public:
    IndexFile(const std::string& path, bool write, const SegmentMap& segments = {});
    ~IndexFile();
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    IDXFILE* h() { return h_.get(); }
    const std::string& path() const { return path_; }
    bool shared() const { return h_->openmode == 'S'; }
    unsigned type(int keynum) const { return h_->keytype[keynum] & 31u; }
    const std::vector<SEGDESC>* segments(int keynum) const { return segments_of(segs_, keynum); }

    // Closes with every change written; throws on failure.
    void close();

private:
    std::unique_ptr<IDXFILE> h_;
    std::string path_;
    SegmentMap segs_;  // the handle points into these lists
    bool open_ = false;
};

// Says on stderr which segmented key numbers have entries whose order the
// structure check could not verify, for want of their segment lists.
void note_unordered(IndexFile& file, const std::array<int64_t, 32>& entries_per_keynum);

// A read bracket: in shared mode the update lock is held from here to the
// end (or to restart(), which lets other programs in between).
class ReadBracket {
public:
    explicit ReadBracket(IndexFile& file);
    ~ReadBracket();
    void restart();

private:
    void begin();
    IndexFile& file_;
    bool held_ = false;
};

// A line on stderr telling how far long work is; only on a terminal, and
// only once the work has taken a moment.
class Progress {
public:
    explicit Progress(std::string what);
    ~Progress();
    void update(int64_t done, int64_t total);

private:
    std::string what_;
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

// Standard output for the listing commands. A closed pipe (`| head`) ends
// the listing quietly; any other write failure is an error.
class Output {
public:
    Output();
    void line(const std::string& text);
    bool closed() const { return closed_; }
    void finish();

private:
    bool closed_ = false;
};

}  // namespace noltool
