// Putting a rebuilt file in the place of the file it was built from. The
// rebuilt file is written under a temporary name beside the old one and
// renamed over it in one step once it is on the disk and checked, so that
// the old file's name never names nothing and never a half-written file.
#include <cstring>

#include "index/maintenance.h"
#include "platform/platform.h"
#include "storage/filelayer.h"
#include "storage/header.h"

namespace nol {
namespace {

constexpr size_t kNameMax = 255;  // what a handle's fname holds
constexpr const char kTempExtension[] = ".$$$";

// A system handle on a file, closed on every way out.
class SysFile {
public:
    SysFile(const char* name, os::Access access, os::Share share)
        : fd_(os::open_file(name, access, share)) {}
    ~SysFile() {
        if (fd_ >= 0) os::close_file(fd_);
    }
    SysFile(const SysFile&) = delete;
    SysFile& operator=(const SysFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

FileStamp stamp_through(int fd) {
    FileStamp s;
    if (fd < 0) return s;
    s.size = os::seek(fd, 0, os::Whence::End);
    // A file too short for a header keeps a counter of zeros.
    if (os::seek(fd, kUpdcountOffset, os::Whence::Start) != kUpdcountOffset ||
        os::read(fd, s.updcount, 4) != 4)
        std::memset(s.updcount, 0, 4);
    return s;
}

bool same_stamp(const FileStamp& a, const FileStamp& b) {
    return a.size >= 0 && a.size == b.size && std::memcmp(a.updcount, b.updcount, 4) == 0;
}

}  // namespace

std::string temp_name_for(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string temp = (has_extension ? name.substr(0, dot) : name) + kTempExtension;
    // A name that is its own temporary name would have the file removed as
    // a left-over.
    if (temp.size() > kNameMax || temp == name || name.empty()) return {};
    return temp;
}

int16_t clear_temp_file(const std::string& temp) {
    if (temp.empty()) return KR_NEWFILE;
    if (!os::file_exists(temp.c_str())) return 0;
    unlink_file(temp.c_str());
    return os::file_exists(temp.c_str()) ? int16_t{KR_NEWFILE} : int16_t{0};
}

FileStamp stamp_of(const std::string& name) {
    SysFile f(name.c_str(), os::Access::ReadOnly, os::Share::Shared);
    return stamp_through(f.fd());
}

int16_t replace_file(const std::string& target, const std::string& temp,
                     const std::function<int16_t()>& verify, const FileStamp* before) {
    {
        SysFile t(temp.c_str(), os::Access::ReadOnly, os::Share::Exclusive);
        if (t.fd() < 0 || os::commit(t.fd()) != 0) return KR_WRITEFAIL;
    }
    if (verify) {
        if (int16_t rc = verify(); rc != 0) return rc;
    }
    // Held alone from here to the rename: nobody may change the old file
    // in between, and nobody may have changed it since it was read.
    SysFile guard(target.c_str(), os::Access::ReadOnly, os::Share::Exclusive);
    if (guard.fd() < 0) return KR_OLDFILE;
    if (before != nullptr && !same_stamp(*before, stamp_through(guard.fd()))) return KR_BUSY;
    if (os::replace_file(temp.c_str(), target.c_str()) != 0) return KR_WRITEFAIL;
    return os::sync_directory_of(target.c_str()) == 0 ? int16_t{0} : int16_t{KR_WRITEFAIL};
}

}  // namespace nol
