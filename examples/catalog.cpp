// catalog: a small library catalogue kept in one index file, written on
// the C++ classes of noldb3.hpp.
//
//   catalog FILE
//
// Creates FILE anew (an existing one is replaced) with the books below,
// then reopens it shared: finds a book by its title, lists the titles in
// order and the years newest first, changes and removes a book, and shows
// how an answer, an error code and an exception each come back.
//
//   key 1  title        case-folded string   data: "author; shelf"
//   key 2  year         long                 no data (duplicate keys)
#include <noldb3.hpp>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr int16_t kTitle = 1;
constexpr int16_t kYear = 2;

const KEYDESC kKeys[] = {{kTitle, KT_ISTRING, nullptr}, {kYear, KT_LONG, nullptr}};

struct Book {
    const char* title;
    const char* author;
    int32_t year;
    const char* shelf;
};

constexpr Book kBooks[] = {
    {"The Long Winter", "Wilder", 1940, "A3"},   {"Ice and Fire", "Moberg", 1961, "B1"},
    {"North Sea Charts", "Holm", 1975, "C2"},    {"A Field Guide to Moss", "Lind", 1983, "D4"},
    {"Salt Roads", "Falk", 1975, "A1"},          {"Winter Light", "Strand", 1999, "B2"},
    {"Harbour Tales", "Dahl", 2004, "C1"},       {"the quiet fjord", "Berg", 1961, "D1"},
    {"Lighthouse Keepers", "Sandberg", 2011, "A2"}, {"Reindeer Paths", "Eklund", 1990, "B3"},
};

void print_entry_titles(const noldb3::IndexFile& f) {
    std::printf("titles:");
    for (const noldb3::Entry& e : f.entries(kTitle)) {
        std::printf(" \"%.*s\"", static_cast<int>(e.key_text(KT_ISTRING).size()),
                    e.key_text(KT_ISTRING).data());
    }
    std::printf("\n");
}

int run(const std::string& file) {
    std::filesystem::remove(file);
    {
        // Closed at the end of this block, also if a call throws.
        auto f = noldb3::IndexFile::create(file, kKeys);
        for (const Book& b : kBooks) {
            const int32_t record = f.next_record();
            const std::string card = std::string(b.author) + "; " + b.shelf;
            f.add_unique(kTitle, b.title, record, card);
            f.add(kYear, b.year, record);
        }
        std::printf("%s: %zu books added\n", file.c_str(), std::size(kBooks));
    }

    auto f = noldb3::IndexFile::open(file, noldb3::Mode::shared, noldb3::Access::read_write, kKeys);
    std::array<std::byte, 256> card;
    if (auto hit = f.find(kTitle, "THE QUIET FJORD", 0, card)) {
        std::printf("found \"the quiet fjord\" (record %d): %.*s\n", hit->rcval,
                    static_cast<int>(hit->copied), reinterpret_cast<const char*>(card.data()));
    }
    print_entry_titles(f);

    std::printf("years, newest first:");
    for (const noldb3::Entry& e : f.entries_reverse(kYear)) std::printf(" %d", e.key_number());
    std::printf("\n");

    // An answer is not an error: the title is there already.
    if (!f.add_unique(kTitle, "winter light", 99, "copy")) std::printf("\"winter light\" is there already\n");

    // The error-code form reports a failure without throwing.
    std::error_code ec;
    f.add(kYear, "nineteen", 99, {}, ec);
    std::printf("a year given as text: %s\n", ec.message().c_str());

    if (auto hit = f.find(kTitle, "Salt Roads", 0, card); hit && hit->match == noldb3::Match::exact) {
        f.change(kTitle, "Salt Roads", hit->rcval, "Falk; moved to E5");
        f.remove(kYear, 1975, hit->rcval);
        std::printf("changed the card of \"Salt Roads\" and removed its year\n");
    }
    f.close();

    // The throwing form: a file that is not there.
    try {
        noldb3::IndexFile::open(file + ".missing");
    } catch (const noldb3::Error& e) {
        std::printf("opening %s.missing: status %d\n", file.c_str(), e.status());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: catalog FILE\n");
        return 2;
    }
    try {
        return run(argv[1]);
    } catch (const noldb3::Error& e) {
        std::fprintf(stderr, "catalog: %s: %s\n", argv[1], e.what());
        return 1;
    }
}
