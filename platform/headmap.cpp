// Reads through a read-only shared mapping of the file: a shared call
// reads the update counter at every bracket, and a program that finds the
// file changed by another reads again every node it touches. On a local
// disk the mapping and every other program's writes share one page cache,
// so the mapping holds what a read returns, without a system call. An
// index file opened shared is mapped whole (as long as it is when mapped,
// again once a read finds it longer); other files only their first pages,
// for block 0.
//
// A mapped page that the file no longer covers (cut short by another
// program, or unreadable) raises SIGBUS on access. The copy runs under a
// guard: the handler maps zero pages over the mapping, the copy completes,
// and the read falls back to the system call, which reports the short or
// failed read as it always did. Signals that are not the guard's go on to
// the handler that was there before.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/internal.h"

namespace nol::os::detail {
namespace {

// The copy under way on this thread: the mapping it reads and whether a
// fault met it. Initial-exec, so the handler reads it without a lookup
// that could allocate.
struct Guard {
    const uint8_t* lo;
    size_t len;
    volatile sig_atomic_t faulted;
};
[[gnu::tls_model("initial-exec")]] thread_local Guard t_guard{};

struct sigaction g_previous {};
std::once_flag g_installed;
bool g_handler_in = false;

size_t page_size() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// A copy is served only where the file holds the page after the copy's
// last one: a read of that page proves that the file covers the whole copy,
// which is what makes the bytes copied those that a read would return. So
// block 0 needs two pages mapped, and a read that ends in the mapping's
// last page takes the system call.
size_t map_length() { return 2 * page_size(); }

size_t round_up_to_page(int64_t n) {
    const size_t page = page_size();
    return (static_cast<size_t>(n) + page - 1) / page * page;
}

void pass_on(int sig, siginfo_t* info, void* context) {
    const struct sigaction& prev = g_previous;
    if ((prev.sa_flags & SA_SIGINFO) != 0) {
        if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, info, context);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // What the system would have done: a fault repeats once the handler
    // returns and then ends the program as before; an ignored signal that
    // was sent is dropped; a sent one under the default action is raised
    // again.
    const bool fault = info != nullptr && info->si_code > 0;
    if (prev.sa_handler == SIG_IGN && !fault) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    if (!fault) ::raise(sig);
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
    const int saved = errno;
    Guard& g = t_guard;
    const auto* at = info != nullptr ? static_cast<const uint8_t*>(info->si_addr) : nullptr;
    if (g.lo != nullptr && at >= g.lo && at < g.lo + g.len &&
        ::mmap(const_cast<uint8_t*>(g.lo), g.len, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
        g.faulted = 1;
        errno = saved;
        return;
    }
    errno = saved;
    pass_on(sig, info, context);
}

// Installs the guard's handler once; false when it is not (or no longer)
// the one SIGBUS reaches, since a program may put its own in later.
bool install_handler() {
    std::call_once(g_installed, [] {
        struct sigaction sa {};
        sa.sa_sigaction = on_bus_error;
        ::sigemptyset(&sa.sa_mask);
        // SA_NODEFER: the guard returns from the handler, and a signal of
        // the program's own must not find SIGBUS blocked.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        // The handler before it is known before a signal can reach this one.
        g_handler_in = ::sigaction(SIGBUS, nullptr, &g_previous) == 0 &&
                       ::sigaction(SIGBUS, &sa, nullptr) == 0;
    });
    struct sigaction now {};
    return g_handler_in && ::sigaction(SIGBUS, nullptr, &now) == 0 &&
           (now.sa_flags & SA_SIGINFO) != 0 && now.sa_sigaction == on_bus_error;
}

// Maps the file's first pages (with map_all: the whole file) when it is
// local and longer than the first page. A shorter file is tried again once
// this program has written past the first page; a network file, or one met
// without the guard, never. A mapping that the file has outgrown is
// extended over the new length while the guard is still in.
void set_up(OpenFile* f, int fd) {
    f->head_tried = true;
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= static_cast<off_t>(page_size())) return;
    const size_t len = f->map_all ? round_up_to_page(st.st_size) : map_length();
    if (f->head != nullptr) {
        if (len <= f->head_len) return;
        // A handler the program put in since would take the faults of the
        // grown mapping, and of the old one too: give the mapping up.
        if (!install_handler()) {
            head_unmap(f);
            f->head_failed = true;
            return;
        }
        void* p = ::mremap(const_cast<uint8_t*>(f->head), f->head_len, len, MREMAP_MAYMOVE);
        // The old mapping stays when it cannot grow.
        if (p == MAP_FAILED) return;
        f->head = static_cast<const uint8_t*>(p);
        f->head_len = len;
        return;
    }
    void* p = MAP_FAILED;
    if (remote_file_system(fd) == 0 && install_handler())
        p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
        f->head = static_cast<const uint8_t*>(p);
        f->head_len = len;
    } else {
        f->head_failed = true;
    }
}

}  // namespace

// 1 for a network file system, 0 for a local one, -1 when it cannot be told.
int remote_file_system(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return -1;
    switch (static_cast<uint32_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x01021997:  // 9p
    case 0x65735546:  // FUSE
    case 0x564C:      // NCP
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x00C36400:  // Ceph
    case 0x0BD00BD0:  // Lustre
        return 1;
    default:
        return 0;
    }
}

bool head_read(OpenFile* f, int fd, int64_t at, void* buf, uint32_t count) {
    int64_t end = 0;
    if (at < 0 || __builtin_add_overflow(at, int64_t{count}, &end) ||
        (!f->map_all && end > kHeadLen) || f->head_failed || seam_remote() == 1)
        return false;
    if (!f->head_tried) set_up(f, fd);
    if (f->head == nullptr) return false;
    const size_t probe = round_up_to_page(end);
    if (probe >= f->head_len) return false;
    Guard& g = t_guard;
    g.faulted = 0;
    g.len = f->head_len;
    g.lo = f->head;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const volatile uint8_t* beyond = f->head + probe;
    (void)*beyond;
    std::memcpy(buf, f->head + at, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g.lo = nullptr;
    if (g.faulted == 0) return true;
    // The file no longer covers the mapped pages: the copy read zeros, and
    // the system call reports what is there. The mapping is not set up
    // again for this open.
    head_unmap(f);
    f->head_failed = true;
    return false;
}

void head_wrote(OpenFile* f, int64_t end) {
    if (f->head == nullptr && !f->head_failed && end > static_cast<int64_t>(page_size()))
        f->head_tried = false;
}

void head_read_to(OpenFile* f, int64_t end) {
    if (f->map_all && f->head != nullptr && end > static_cast<int64_t>(f->head_len))
        f->head_tried = false;
}

void head_cut(OpenFile* f, int64_t size) {
    // A mapping past the new end would fault at the next read (the guard
    // takes it, but a signal per cut is slow and trips debuggers): let go of
    // it now, and map again once the file is long enough.
    if (f->head == nullptr || size >= static_cast<int64_t>(f->head_len)) return;
    head_unmap(f);
    f->head_tried = false;
}

OpenFile::~OpenFile() { head_unmap(this); }

void head_unmap(OpenFile* f) {
    if (f->head != nullptr) ::munmap(const_cast<uint8_t*>(f->head), f->head_len);
    f->head = nullptr;
    f->head_len = 0;
}

}  // namespace nol::os::detail

namespace nol::os {

void map_reads(int fd) {
    std::lock_guard<WordLock> guard(detail::registry_mutex());
    if (detail::OpenFile* f = detail::find_open_file(fd); f != nullptr && !f->map_all) {
        // The first pages' mapping gives way to one of the whole file.
        detail::head_unmap(f);
        f->map_all = true;
        f->head_tried = false;
    }
}

}  // namespace nol::os
