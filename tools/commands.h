// The subcommands of the noldb3 tool. Each returns the exit status, or
// throws ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/keytext.h"

namespace noltool {

int run_info(const std::string& file, const SegmentMap& segments);

struct DumpOptions {
    std::string file;
    std::optional<int> keynum;
    bool json = false;
    bool items = false;  // one line per stored item, pieces joined
    std::string fields;  // type letters of the records' field list, to split images
    SegmentMap segments;
};
int run_dump(const DumpOptions& opt);

struct CheckOptions {
    std::string file;
    int max_faults = 20;
    SegmentMap segments;
};
int run_check(const CheckOptions& opt);

struct CreateOptions {
    std::string file;
    std::vector<std::pair<int, uint8_t>> keys;  // key number, key type
    SegmentMap segments;
    bool high_first = false;
};
int run_create(const CreateOptions& opt);

// What names one key: the key number and its value as text or hex.
struct KeyArg {
    int keynum = 0;
    std::optional<std::string> text;
    std::optional<std::string> hex;
    int32_t rcval = 0;
    bool rcval_given = false;
    SegmentMap segments;
};

enum class AddMode { Duplicate, Unique, Replace };

struct AddOptions {
    std::string file;
    KeyArg key;
    bool new_record = false;  // take the record value from the file's counter
    AddMode mode = AddMode::Duplicate;
    std::optional<std::string> data, data_hex, data_file;
};
int run_add(const AddOptions& opt);

struct FindOptions {
    std::string file;
    KeyArg key;
    bool all = false;  // every record value under the key
    bool json = false;
};
int run_find(const FindOptions& opt);

struct DeleteOptions {
    std::string file;
    KeyArg key;
};
int run_delete(const DeleteOptions& opt);

struct RebuildOptions {
    std::string file;
    std::optional<std::string> out;  // a new file; none: FILE is replaced
};
// Builds the file anew from its leaves; 0 done, 1 done with losses or
// left unreplaced, 2 not done.
int run_rebuild(const RebuildOptions& opt);
// The walk for items whose pieces are out of order, copied into SIDE.
int run_check_pieces(const std::string& file, const std::string& side);
// A file of the earlier layout into a new current one.
int run_convert(const std::string& old_file, const std::string& new_file);

enum class ExportFormat { Sqlite, JsonLines, Csv };

struct ExportOptions {
    std::string file;
    ExportFormat format = ExportFormat::JsonLines;
    std::optional<std::string> out;  // jsonl and csv: stdout without it
    std::optional<int> keynum;
    SegmentMap segments;
    std::vector<std::string> segment_specs;  // as given, kept in the jsonl form
};
int run_export(const ExportOptions& opt);

struct ImportOptions {
    std::string in;  // "-": stdin
    std::string file;
    SegmentMap segments;  // before those the jsonl form names
};
int run_import(const ImportOptions& opt);

}  // namespace noltool
