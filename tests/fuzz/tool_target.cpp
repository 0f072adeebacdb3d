// Fuzz target over the tool's info, check and dump. The input is an index
// file; the tool may refuse it or call it damaged, but never crash, hang or
// take memory out of proportion to the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz_support.h"
#include "tools/commands.h"

namespace {

// The listings are not looked at; they go nowhere.
bool quiet_stdout() {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    return true;
}

template <class Run>
void tolerate_refusal(Run run) {
    try {
        run();
    } catch (const noltool::ToolError&) {
        // A refusal with a message is a proper answer to a damaged file.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = quiet_stdout();
    static const fuzz::ScratchFile file;
    (void)quiet;
    file.write(data, size);
    tolerate_refusal([&] { noltool::run_info(file.name(), {}); });
    tolerate_refusal([&] { noltool::run_check({file.name(), 20, {}}); });
    tolerate_refusal([&] {
        noltool::DumpOptions opt;
        opt.file = file.name();
        noltool::run_dump(opt);
    });
    tolerate_refusal([&] {
        noltool::DumpOptions opt;
        opt.file = file.name();
        opt.items = true;
        opt.json = true;
        noltool::run_dump(opt);
    });
    return 0;
}
