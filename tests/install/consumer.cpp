// The C++ interface of an installed NOLDB3: a file made, walked and closed
// through noldb3.hpp. Exit 0 when all went as it should.
#include <noldb3.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::filesystem::remove(argv[1]);
    const KEYDESC keys[] = {{1, KT_LONG, nullptr}};
    try {
        auto f = noldb3::IndexFile::create(argv[1], keys);
        for (int i = 0; i < 50; ++i) f.add(1, i * 3, i, "x");
        int walked = 0, last = -1;
        for (const noldb3::Entry& e : f.entries(1)) {
            if (e.key_number() <= last) return 1;
            last = e.key_number();
            ++walked;
        }
        noldb3::IndexFile::open(std::string(argv[1]) + ".missing");
        std::printf("consumer: no error for a missing file (%d walked)\n", walked);
        return 1;
    } catch (const noldb3::Error& e) {
        std::printf("consumer: C++ interface works; %s\n", e.what());
        return e.status() == KR_NOTFOUND ? 0 : 1;
    }
}
