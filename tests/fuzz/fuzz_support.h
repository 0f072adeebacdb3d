// Shared pieces of the fuzz targets: the scratch file an input becomes,
// and the checks every call's result must pass. A failed check aborts, so
// that libFuzzer keeps the input and the replay test fails on it.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

[[noreturn]] inline void fault(const char* what, long value) {
    std::fprintf(stderr, "fuzz check failed: %s (%ld)\n", what, value);
    std::abort();
}

// Results of the calls: 0, 1 and 2 are search results, anything else must
// be one of the status codes.
inline int16_t known(int16_t rc, const char* call) {
    if (rc >= 0 && rc <= 2) return rc;
    if (std::strcmp(KRSTATUSTEXT(rc), "unknown status code") == 0) fault(call, rc);
    return rc;
}

// The file an input is written to, one per process (libFuzzer's workers
// run side by side in one directory).
class ScratchFile {
public:
    ScratchFile() {
        const char* base = std::getenv("NOLDB3_TEST_TMP");
        std::string dir = base != nullptr ? base : "/tmp";
        ::mkdir(dir.c_str(), 0700);
        name_ = dir + "/fuzz." + std::to_string(::getpid()) + ".idx";
    }
    ~ScratchFile() { ::unlink(name_.c_str()); }

    void write(const uint8_t* data, size_t size) const {
        std::FILE* f = std::fopen(name_.c_str(), "wb");
        if (f == nullptr) fault("scratch file not created", 0);
        if (size > 0 && std::fwrite(data, 1, size, f) != size) fault("scratch file not written", 0);
        std::fclose(f);
    }
    // Node slots the file has room for now: the bound of any walk, together
    // with the entries they can hold.
    long slots() const {
        struct stat st;
        return ::stat(name_.c_str(), &st) == 0 ? static_cast<long>(st.st_size / KR_NODELEN) : 0;
    }
    const char* name() const { return name_.c_str(); }

private:
    std::string name_;
};

}  // namespace fuzz
