// noldb3: looks at and changes index files from the command line.
//
//   noldb3 info FILE            header values, key numbers, node fill
//   noldb3 dump FILE            every entry in key order (--json: one object a line),
//                               record images split by --fields LETTERS
//   noldb3 check FILE           structure and record image check; exit 0 sound, 1 damaged,
//                               2 unreadable
//   noldb3 check --pieces FILE SIDEFILE   items with pieces out of order, copied to SIDEFILE
//   noldb3 rebuild FILE [-o NEW]          the file anew from its leaves, in place or into NEW
//   noldb3 convert OLD NEW                a file of the earlier layout into a current one
//   noldb3 create FILE --key 1:string --key 2:long ...
//   noldb3 add|find|delete FILE KEYNUM KEY ...
//   noldb3 export FILE --to sqlite OUT.db | --to jsonl [OUT] | --to csv [OUT]
//   noldb3 import IN.jsonl FILE
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <new>

#include "tools/commands.h"

using namespace noltool;

namespace {

const char* const kSegmentsHelp =
    "segments of a segmented key number: KEYNUM:TYPE[/desc],TYPE...; the file does not keep "
    "them, so every command that reads keys of that number needs them";

void add_segments(CLI::App* sub, std::vector<std::string>& specs) {
    sub->add_option("--segments", specs, kSegmentsHelp)->type_name("K:T,T");
}

// Throws ToolError on a bad spec, so it is called while `run` executes and not during parsing: the
// handler around app.parse catches only CLI11's own errors.
SegmentMap segments_from(const std::vector<std::string>& specs) {
    SegmentMap map;
    for (const auto& s : specs) parse_segments(s, map);
    return map;
}

// The key arguments that add, find and delete have in common. declare binds the parser to these
// members, so the object must stay in place until parsing is done; get then turns them into a
// KeyArg.
struct KeyOptions {
    int keynum = 0;
    std::string text;
    std::string hex;
    int64_t rcval = 0;
    std::vector<std::string> segs;
    CLI::Option* text_opt = nullptr;
    CLI::Option* hex_opt = nullptr;
    CLI::Option* rcval_opt = nullptr;

    // `max_keynum` differs by command: add and delete stop at KR_MAXKEYNUM, while find goes up to
    // 30.
    void declare(CLI::App* sub, int max_keynum,
                 const char* rcval_help = "record value (default 0)") {
        sub->add_option("KEYNUM", keynum, "key number")
            ->required()
            ->check(CLI::Range(1, max_keynum));
        text_opt = sub->add_option("KEY", text,
                                   "the key, as text for string and counted keys, a number for "
                                   "short and long keys, segment values separated by '|' for "
                                   "segmented keys");
        hex_opt = sub->add_option("--key-hex", hex, "the key's bytes as they are laid out, in hex");
        // Held in 64 bits and checked against the 32-bit range, so get can narrow it without loss.
        rcval_opt = sub->add_option("--rcval,-r", rcval, rcval_help)
                        ->check(CLI::Range(int64_t{INT32_MIN}, int64_t{INT32_MAX}));
        add_segments(sub, segs);
    }
    // Needs declare and a finished parse first, since it asks the options whether they were given.
    KeyArg get() const {
        // Equal answers mean both or neither was given, and both cases are refused. It looks at
        // the option counts rather than at empty strings, so an empty KEY is still a key.
        if ((text_opt->count() > 0) == (hex_opt->count() > 0))
            throw ToolError(kExitFail, "give the key either as KEY or with --key-hex");
        KeyArg a;
        a.keynum = keynum;
        if (text_opt->count()) a.text = text;
        if (hex_opt->count()) a.hex = hex;
        a.rcval = static_cast<int32_t>(rcval);
        // Tells an explicit --rcval 0 from the default 0.
        a.rcval_given = rcval_opt->count() > 0;
        a.segments = segments_from(segs);
        return a;
    }
};

}  // namespace

// Works in two stages: parsing fills the option variables and the chosen subcommand's callback
// stores its work in `run`, which is called only after parsing has succeeded. The variables are
// locals of main because the parser and the lambdas refer to them by reference until the end.
int main(int argc, char** argv) {
    // A listing piped into `head` ends quietly when the reader goes away.
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"Looks at and changes NOLDB3 index files.", "noldb3"};
    // Exactly one subcommand per call, so a single `run` is enough and the subcommands can share
    // `file`.
    app.require_subcommand(1);
    std::function<int()> run;

    std::string file;
    // Positional arguments are filled in the order they are declared, so where a subcommand calls
    // this decides where FILE stands on its command line.
    auto file_arg = [&](CLI::App* sub) {
        sub->add_option("FILE", file, "the index file")->required();
    };

    std::vector<std::string> info_segs;
    auto* info =
        app.add_subcommand("info", "header values, key numbers and their entries, node fill");
    file_arg(info);
    add_segments(info, info_segs);
    // The outer lambda runs during parsing and just stores the inner one. The segment specs are
    // read in the inner one, where a ToolError is reported with its own exit code.
    info->callback([&] { run = [&] { return run_info(file, segments_from(info_segs)); }; });

    DumpOptions dump;
    int dump_keynum_value = 0;
    std::vector<std::string> dump_segs;
    auto* dump_cmd = app.add_subcommand("dump", "every entry in key order, with its data");
    file_arg(dump_cmd);
    // Key numbers up to 31 can be listed here, beyond the limit for create, add and delete, so
    // that entries under the reserved numbers can be looked at too.
    auto* dump_keynum =
        dump_cmd->add_option("--keynum,-k", dump_keynum_value, "only this key number")
            ->check(CLI::Range(1, 31));
    dump_cmd->add_flag("--json", dump.json, "one JSON object a line");
    dump_cmd->add_flag("--items", dump.items, "one line a stored item, its pieces joined");
    dump_cmd
        ->add_option("--fields", dump.fields,
                     "the type letters of the records' field list in field order (e.g. LSIXB), "
                     "to split the record images of key number 29 into their fields")
        ->type_name("LETTERS");
    add_segments(dump_cmd, dump_segs);
    dump_cmd->callback([&] {
        dump.file = file;
        // Set only when the option was given; the 0 in dump_keynum_value is not a key number to
        // filter by.
        if (dump_keynum->count() > 0) dump.keynum = dump_keynum_value;
        run = [&] {
            dump.segments = segments_from(dump_segs);
            return run_dump(dump);
        };
    });

    CheckOptions check;
    std::vector<std::string> check_segs;
    auto* check_cmd =
        app.add_subcommand("check",
                           "structure check and record image checksums: exit 0 sound, 1 damaged, "
                           "2 unreadable");
    file_arg(check_cmd);
    check_cmd->add_option("--max-faults", check.max_faults, "faults listed at most (default 20)")
        ->check(CLI::Range(1, 100000));
    add_segments(check_cmd, check_segs);
    bool check_pieces = false;
    std::string side_file;
    auto* pieces_flag = check_cmd->add_flag(
        "--pieces", check_pieces,
        "walk every key number for items whose pieces are out of order and copy them, with all "
        "their remaining pieces, into SIDEFILE (a new file)");
    // Declared after FILE, so it takes the second positional argument. needs() refuses a SIDEFILE
    // without --pieces; the opposite case is checked in the callback.
    auto* side_arg = check_cmd->add_option("SIDEFILE", side_file, "with --pieces: the side file");
    side_arg->needs(pieces_flag);
    check_cmd->callback([&] {
        check.file = file;
        // Thrown while app.parse is running, so it is handled like any other usage error and ends
        // with exit code 2.
        if (check_pieces && side_arg->count() == 0)
            throw CLI::RequiredError("SIDEFILE (with --pieces)");
        run = [&] {
            // With --pieces the normal check does not run, and neither --max-faults nor --segments
            // has an effect.
            if (check_pieces) return run_check_pieces(file, side_file);
            check.segments = segments_from(check_segs);
            return run_check(check);
        };
    });

    RebuildOptions rebuild;
    std::string rebuild_out;
    auto* rebuild_cmd = app.add_subcommand(
        "rebuild",
        "builds the file anew from its leaves; in place (a checked copy replaces it in one step) "
        "or into a new file");
    file_arg(rebuild_cmd);
    auto* rebuild_o = rebuild_cmd->add_option("-o,--output", rebuild_out, "a new file to build");
    rebuild_cmd->callback([&] {
        rebuild.file = file;
        // Without -o, `out` is left as it is, which selects the rebuild in place.
        if (rebuild_o->count()) rebuild.out = rebuild_out;
        run = [&] { return run_rebuild(rebuild); };
    });

    std::string convert_old, convert_new;
    auto* convert_cmd =
        app.add_subcommand("convert", "turns an index file of the earlier layout into a new one");
    convert_cmd->add_option("OLD", convert_old, "the file of the earlier layout")->required();
    convert_cmd->add_option("NEW", convert_new, "the new file to create")->required();
    convert_cmd->callback([&] { run = [&] { return run_convert(convert_old, convert_new); }; });

    CreateOptions create;
    // Both lists stay plain text during parsing and are taken apart in `run`.
    std::vector<std::string> create_keys, create_segs;
    auto* create_cmd = app.add_subcommand("create", "a new, empty index file");
    file_arg(create_cmd);
    create_cmd
        ->add_option("--key", create_keys,
                     "key number and key type, KEYNUM:TYPE; types: string, istring, counted, "
                     "short, short2, long, segmented, custom16..custom20 or 0..20")
        ->type_name("K:TYPE");
    add_segments(create_cmd, create_segs);
    create_cmd->add_flag("--high-first", create.high_first, "store numbers high byte first");
    create_cmd->callback([&] {
        create.file = file;
        run = [&] {
            for (const auto& spec : create_keys) {
                // Without a colon the whole text is tried as a number, but `type` stays empty and
                // the spec is refused below.
                auto colon = spec.find(':');
                int k = 0;
                try {
                    k = std::stoi(spec.substr(0, colon));
                } catch (const std::exception&) {
                    // Text that is no number, or one too large for an int, becomes 0, which the
                    // range test below refuses with the same message as any other bad spec.
                    k = 0;
                }
                // value_or: GCC at -Os takes *type for a read of an unset optional.
                auto type =
                    colon == std::string::npos ? std::nullopt : parse_type(spec.substr(colon + 1));
                if (k < 1 || k > KR_MAXKEYNUM || !type)
                    throw ToolError(
                        kExitFail,
                        "--key \"" + spec + "\": expected KEYNUM:TYPE with a key number 1..25");
                // `type` holds a value here, since the test above has thrown otherwise. Keys are
                // kept in the order given, and this code does not look for repeated key numbers.
                create.keys.emplace_back(k, type.value_or(uint8_t{0}));
            }
            create.segments = segments_from(create_segs);
            return run_create(create);
        };
    });

    AddOptions add;
    KeyOptions add_key;
    std::string add_data, add_hex, add_file;
    // Two flags for one three-way choice; they are turned into an AddMode when the command runs.
    bool unique = false, replace = false;
    auto* add_cmd = app.add_subcommand("add", "adds a key with its data");
    file_arg(add_cmd);
    add_key.declare(add_cmd, KR_MAXKEYNUM);
    auto* o_new = add_cmd->add_flag("--new-record", add.new_record,
                                    "record value from the file's record counter");
    auto* o_data = add_cmd->add_option("--data", add_data, "data, as text");
    auto* o_hex = add_cmd->add_option("--data-hex", add_hex, "data, in hex");
    auto* o_file = add_cmd->add_option("--data-file", add_file, "data, read from a file");
    // Together with the next statement this rules out every pair of the three data sources, so at
    // most one of the counts tested below is above 0. Giving none is allowed and leaves all three
    // fields unset.
    o_data->excludes(o_hex)->excludes(o_file);
    o_hex->excludes(o_file);
    auto* o_unique =
        add_cmd->add_flag("--unique", unique, "refuse a key that exists under any record value");
    auto* o_replace =
        add_cmd->add_flag("--replace", replace, "change the data of an existing entry, or add");
    o_unique->excludes(o_replace);
    // The record value comes either from the file's counter or from the user. The lookup by name
    // works only after add_key.declare has added --rcval to this subcommand.
    o_new->excludes(add_cmd->get_option("--rcval"));
    add_cmd->callback([&] {
        add.file = file;
        run = [&] {
            add.key = add_key.get();
            // Tested by count, so that --data with an empty text is still passed on as given.
            if (o_data->count()) add.data = add_data;
            if (o_hex->count()) add.data_hex = add_hex;
            if (o_file->count()) add.data_file = add_file;
            // The flags exclude each other, so the order of the tests does not matter; with
            // neither of them the key is added as a duplicate.
            add.mode = unique ? AddMode::Unique : replace ? AddMode::Replace : AddMode::Duplicate;
            return run_add(add);
        };
    });

    FindOptions find;
    KeyOptions find_key;
    auto* find_cmd = app.add_subcommand("find", "finds a key: exit 0 found, 1 not found");
    file_arg(find_cmd);
    // Passes its own help text because an omitted --rcval has another meaning here than in add and
    // delete: the search starts at the smallest record value instead of 0. rcval_given in the
    // KeyArg carries that difference.
    find_key.declare(find_cmd, 30, "record value to start at (default: the smallest)");
    find_cmd->add_flag("--all", find.all, "every record value under the key");
    find_cmd->add_flag("--json", find.json, "one JSON object a line");
    find_cmd->callback([&] {
        find.file = file;
        run = [&] {
            find.key = find_key.get();
            return run_find(find);
        };
    });

    DeleteOptions del;
    KeyOptions del_key;
    auto* del_cmd = app.add_subcommand("delete", "deletes the entry with a key and record value");
    file_arg(del_cmd);
    // Omitting --rcval means record value 0 here, as the default help text says.
    del_key.declare(del_cmd, KR_MAXKEYNUM);
    del_cmd->callback([&] {
        del.file = file;
        run = [&] {
            del.key = del_key.get();
            return run_delete(del);
        };
    });

    ExportOptions exp;
    int exp_keynum = 0;
    std::string exp_out;
    auto* exp_cmd = app.add_subcommand(
        "export", "stored items to a new SQLite database, JSON lines or CSV");
    file_arg(exp_cmd);
    auto* exp_out_arg =
        exp_cmd->add_option("OUT", exp_out, "the new file (jsonl and csv: stdout without it)");
    // The transformer replaces the name with its enum value and refuses names that are not in this
    // map, so a new format needs an entry here.
    const std::map<std::string, ExportFormat> formats = {
        {"sqlite", ExportFormat::Sqlite}, {"jsonl", ExportFormat::JsonLines},
        {"csv", ExportFormat::Csv}};
    exp_cmd->add_option("--to", exp.format, "sqlite, jsonl or csv")
        ->required()
        ->transform(CLI::CheckedTransformer(formats));
    auto* exp_keynum_opt = exp_cmd->add_option("--keynum,-k", exp_keynum, "only this key number")
                               ->check(CLI::Range(1, 31));
    add_segments(exp_cmd, exp.segment_specs);
    exp_cmd->callback([&] {
        exp.file = file;
        // Left unset when OUT is missing; per the help text, jsonl and csv then go to stdout.
        if (exp_out_arg->count() > 0) exp.out = exp_out;
        if (exp_keynum_opt->count() > 0) exp.keynum = exp_keynum;
        run = [&] {
            // Parsed once parsing of the command line is over; the specs themselves also stay in
            // `exp` and go along to run_export.
            exp.segments = segments_from(exp.segment_specs);
            return run_export(exp);
        };
    });

    ImportOptions imp;
    std::vector<std::string> imp_segs;
    auto* imp_cmd =
        app.add_subcommand("import", "a new index file from the JSON lines of export --to jsonl");
    // Declared before FILE, so the input comes first on the command line and the new index file
    // second.
    imp_cmd->add_option("IN", imp.in, "the JSON lines, or - for stdin")->required();
    file_arg(imp_cmd);
    add_segments(imp_cmd, imp_segs);
    imp_cmd->callback([&] {
        imp.file = file;
        run = [&] {
            imp.segments = segments_from(imp_segs);
            return run_import(imp);
        };
    });

    // Only CLI11's errors are caught here. The callbacks run inside this call, so whatever they
    // throw has to be a CLI::ParseError.
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A request for help also arrives as a ParseError; exit() prints the text and returns 0
        // for it. Every other code is mapped to kExitFail, which keeps exit code 1 for negative
        // answers such as "not found".
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitFail;
    }
    try {
        // An empty `run` would throw when called, so that case is answered with kExitFail instead.
        return run ? run() : kExitFail;
    } catch (const ToolError& e) {
        // Pushes out what has been listed so far, so that it comes before the message when both
        // streams go to the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "noldb3: %s\n", e.what());
        // ToolError brings its own exit code, which is why it has to be caught ahead of
        // std::exception, its base class. The handlers below print a message and fall through to
        // kExitFail.
        return e.code;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "noldb3: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "noldb3: %s\n", e.what());
    }
    return kExitFail;
}
