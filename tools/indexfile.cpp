/*
 * Opens an index file through the library and turns failures into messages that name the cause.
 * The IndexFile constructor asks the system about the name, then calls _BOPEN; if that fails, the
 * status decides whether the header or the journal is read again for an explanation. Segment
 * lists, when given, are installed on the open handle last. ReadBracket pairs STRTREAD with
 * ENDREAD on that handle, so it has to end before the file is closed. Progress and Output do not
 * use the handle and write to stderr and stdout. Errors travel as ToolError, while the destructors
 * drop theirs.
 */
#include "tools/indexfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "storage/journal.h"

namespace noltool {
namespace {

// explain_bad_header reads the bytes straight into the struct, so padding or a changed field size
// would shift the fields after it.
static_assert(sizeof(IDXHEADER) == KR_HDRLEN, "the header image is read as it lies on disk");

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw ToolError(kExitFail, path + ": " + what);
}

// What the system says about the name before the library tries it, so a
// missing file, a directory or a permission problem is named as such.
void precheck(const std::string& path, bool write) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) fail(path, "no such file");
        fail(path, std::string("cannot be looked at: ") + std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) fail(path, "is a directory, not an index file");
    if (!S_ISREG(st.st_mode)) fail(path, "is not a regular file, so not an index file");
    // The descriptor serves to learn errno and is closed at once; the library opens the file
    // itself. The mode matches the later open, so a file that may be read but not changed is
    // refused here when write is set.
    int fd = ::open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            fail(path, write ? "no permission to change it" : "no permission to read it");
        fail(path, std::string("cannot be opened: ") + std::strerror(errno));
    }
    ::close(fd);
    // The size is judged last, so a missing permission is reported first. A size of 0 has its own
    // message, and 1 to 1023 bytes cannot hold the header block.
    if (st.st_size == 0) fail(path, "is empty (0 bytes), not an index file");
    if (st.st_size < KR_BLOCKLEN)
        fail(path,
             "is only " + std::to_string(st.st_size) +
                 " bytes long, not an index file (those begin with a 1024-byte header block)");
}

// Why the library found the header wrong: read it once more, raw, and
// tell a foreign file from a damaged or cut-short one.
std::string explain_bad_header(const std::string& path) {
    IDXHEADER hdr{};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return "its header could not be read again";
    ssize_t got = ::pread(fd, &hdr, sizeof hdr, 0);
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof hdr)) return "its header could not be read in full";
    static const uint8_t kLow[4] = {1, 0, 0, 0}, kHigh[4] = {0, 0, 0, 1};
    // The marker is checked before HDRTONATIVE, which needs it to know the byte order. The numbers
    // in the header mean nothing until that call has converted them.
    if (std::memcmp(hdr.byteorder, kLow, 4) != 0 && std::memcmp(hdr.byteorder, kHigh, 4) != 0)
        return "not an index file (no byte-order marker in its header)";
    HDRTONATIVE(&hdr, hdr.byteorder);
    if (CHKHDR(&hdr) != 0) return "not an index file, or its header is damaged (signature wrong)";
    // Header block plus one slot for each node counted, worked out in 64 bits because the product
    // can exceed 32 bits in a large file.
    const int64_t need = static_cast<int64_t>(KR_BLOCKLEN) + int64_t{hdr.nodecount} * KR_NODELEN;
    if (hdr.nodecount > 0 && st.st_size < need)
        return "cut short: its header counts " + std::to_string(hdr.nodecount) + " node slots (" +
               std::to_string(need) + " bytes), the file has " + std::to_string(st.st_size) +
               " bytes";
    // Reached when marker and signature are right and the file is long enough, or the node count
    // is not positive. The numbers are shown as they are, for the reader to judge.
    return "its header is damaged: root " + std::to_string(hdr.rootnde) + ", levels " +
           std::to_string(hdr.levels) + ", next node " + std::to_string(hdr.nextnde) +
           ", node slots " + std::to_string(hdr.nodecount) + " do not fit together";
}

// Whether the journal beside the file holds commits not yet checkpointed.
bool journal_holds_commits(const std::string& path) {
    // False means no commits were found, which includes a journal that is absent or cannot be
    // opened or refreshed. The callers just choose a message by it.
    const std::string name = nol::journal::name_for(path);
    if (!nol::os::file_exists(name.c_str())) return false;
    nol::Journal j;
    j.reuse_space(true);  // looks, cuts nothing
    return j.open(name, false) == 0 && j.refresh() == 0 && j.holds_commits();
}

std::string explain_open_failure(const std::string& path, int16_t rc) {
    switch (rc) {
    case -1: return "could not be opened: another program may have it open exclusively";
    case KR_BADHEADER: return explain_bad_header(path);
    case KR_SHORTREAD: return "its header could not be read in full";
    case KR_SHAREDOPEN:
    case KR_BUSY:
        return "is busy: another program held its update lock through the whole lock wait "
               "(10 seconds); try again later";
    case KR_INTERRUPTED:
        // The same status has two causes: with commits in the journal the next writing open can
        // complete the file, without them there is nothing to complete it from.
        if (journal_holds_commits(path))
            return "its journal (" + nol::journal::name_for(path) +
                   ") holds changes not yet laid onto it: a program or the system stopped "
                   "part-way; the next open with write access (a writing program, or one of "
                   "noldb3's editing commands) lays them first";
        return "a write of another program was cut off part-way, so the file may be "
               "inconsistent";
    // The caller adds the status number and its text, so a status not listed here can still be
    // told.
    default: return "could not be opened";
    }
}

}  // namespace

std::string status_text(int16_t status) {
    return "status " + std::to_string(status) + ": " + KRSTATUSTEXT(status);
}

void fail_call(const std::string& file, const std::string& call, int16_t status, int code) {
    throw ToolError(code, file + ": " + call + " failed (" + status_text(status) + ")");
}

IndexFile::IndexFile(const std::string& path, bool write, const SegmentMap& segments)
    : h_(std::make_unique<IDXFILE>()), path_(path), segs_(segments) {
    precheck(path, write);
    // The plain open skips key descriptions: the file's own key types are
    // taken as they are, whatever they are.
    int16_t rc = _BOPEN(h_.get(), path.c_str(), 'S', write ? 2 : 1);
    // open_ is still false at this point, and explain_open_failure looks at the path rather than
    // at the handle.
    if (rc != 0) {
        throw ToolError(kExitFail, path + ": " + explain_open_failure(path, rc) +
                                       " (_BOPEN: " + status_text(rc) + ")");
    }
    open_ = true;
    if (!write && journal_holds_commits(path))
        std::fprintf(stderr,
                     "noldb3: note: %s: its journal holds changes of the programs that have it "
                     "open; the file shows them all\n",
                     path.c_str());
    // 'S' was asked for, so another mode in the handle means that the library fell back.
    if (h_->openmode != 'S')
        std::fprintf(stderr,
                     "noldb3: note: %s: opened exclusively, as a shared open was not possible; "
                     "other programs cannot open the file meanwhile\n",
                     path.c_str());
    if (segs_.empty()) return;
    std::vector<KEYDESC> list;
    for (const auto& [k, segs] : segs_) {
        if (type(k) != KT_SEGMENTED) {
            // An exception from a constructor does not run the destructor, so each failure after
            // the open has to close the handle itself.
            MCLOSE(h_.get());
            open_ = false;
            throw ToolError(kExitFail, path + ": key number " + std::to_string(k) + " is of type " +
                                           type_name(type(k)) +
                                           ", not segmented, so --segments does not apply");
        }
        // segs refers to the list inside segs_, the object's own copy, so the pointer outlives the
        // caller's map. Pointing into the segments parameter instead would leave the handle with a
        // dangling pointer.
        list.push_back({static_cast<uint8_t>(k), KT_SEGMENTED, segs.data()});
    }
    list.push_back({0, 0, nullptr});
    rc = CCHGNDX(h_.get(), list.data());
    if (rc != 0) {
        MCLOSE(h_.get());
        open_ = false;
        fail_call(path, "CCHGNDX (installing the segment lists)", rc);
    }
}

// The status is dropped, as a destructor should not throw. Whoever needs to know that the changes
// were written must call close() first.
IndexFile::~IndexFile() {
    if (open_) MCLOSE(h_.get());
}

void IndexFile::close() {
    if (!open_) return;
    // Cleared before the call, so that when fail_call throws, the destructor does not close the
    // handle again. A second close() does nothing.
    open_ = false;
    int16_t rc = MCLOSE(h_.get());
    if (rc != 0) fail_call(path_, "MCLOSE", rc);
}

void note_unordered(IndexFile& file, const std::array<int64_t, 32>& entries_per_keynum) {
    for (int k = 1; k < 32; ++k) {
        if (file.type(k) != KT_SEGMENTED || file.segments(k) != nullptr ||
            entries_per_keynum[static_cast<size_t>(k)] == 0)
            continue;
        std::fprintf(stderr,
                     "noldb3: note: %s: key number %d is segmented; without --segments %d:TYPE,... "
                     "the order of its entries is not checked\n",
                     file.path().c_str(), k, k);
    }
}

ReadBracket::ReadBracket(IndexFile& file) : file_(file) { begin(); }

// held_ is false after a restart() that threw, and then there is no bracket left to end.
ReadBracket::~ReadBracket() {
    if (held_) ENDREAD(file_.h());
}

void ReadBracket::begin() {
    int16_t rc = STRTREAD(file_.h());
    if (rc != 0)
        throw ToolError(kExitFail,
                        file_.path() +
                            ": is busy: another program held its update lock through the "
                            "whole lock wait (10 seconds); try again later (STRTREAD: " +
                            status_text(rc) + ")");
    held_ = true;
}

void ReadBracket::restart() {
    // Cleared before ENDREAD because both fail_call and begin() may throw; the destructor would
    // otherwise end a bracket that is no longer held.
    held_ = false;
    // A positive end status only says a comparison met a key type without
    // layout; the listing goes on.
    int16_t rc = ENDREAD(file_.h());
    // The sign decides: a negative status is a failure, zero or above lets the new bracket begin.
    if (rc < 0) fail_call(file_.path(), "ENDREAD", rc);
    begin();
}

Progress::Progress(std::string what)
    : what_(std::move(what)),
      enabled_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() {
    // Goes back to the start of the line and erases it, so the next message begins on a clean
    // line. Nothing is sent when no progress was ever shown.
    if (shown_) std::fputs("\r\033[K", stderr);
}

void Progress::update(int64_t done, int64_t total) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    // Nothing appears in the first 500 ms, so work done in 400 ms stays silent. After that the
    // line is redrawn at most every 100 ms, however often this is called.
    if (now - start_ < milliseconds(500) || (shown_ && now - last_ < milliseconds(100))) return;
    last_ = now;
    shown_ = true;
    // A total of 0 or less means it is not known, and the count is shown alone; this also avoids
    // dividing by zero. The percentage is rounded down and capped: 1 of 3 gives 33, 250 of 200
    // gives 100.
    if (total > 0)
        std::fprintf(stderr, "\r%s: %lld of %lld (%d%%)\033[K", what_.c_str(),
                     static_cast<long long>(done), static_cast<long long>(total),
                     static_cast<int>(std::min<int64_t>(100, done * 100 / total)));
    else
        std::fprintf(stderr, "\r%s: %lld\033[K", what_.c_str(), static_cast<long long>(done));
}

Output::Output() = default;

void Output::line(const std::string& text) {
    if (closed_) return;
    // stdout is buffered, so a failure may show up some lines after the text that caused it. EPIPE
    // is seen here only if SIGPIPE does not end the process first.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fputc('\n', stdout) == EOF) {
        if (errno != EPIPE)
            throw ToolError(kExitFail, std::string("cannot write: ") + std::strerror(errno));
        // From now on further lines are dropped without a message, and callers can stop early by
        // asking closed().
        closed_ = true;
    }
}

// The last buffered lines are written here, so without this call their failure would go unnoticed.
// A pipe closed by now counts as a quiet end, as in line().
void Output::finish() {
    if (closed_) return;
    if (std::fflush(stdout) != 0) {
        if (errno != EPIPE)
            throw ToolError(kExitFail, std::string("cannot write: ") + std::strerror(errno));
        closed_ = true;
    }
}

}  // namespace noltool
