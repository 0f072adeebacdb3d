// DBGETHEADERINFORMATION and DBREBUILD. The rebuild copies the leaves of
// the database file into a temporary file beside it, checks the copy, and
// renames it over the database file in one step; the database file is
// never removed first, so a crash at any point leaves the old file or the
// complete new one under its name.
#include "database/rebuild.h"

#include <cstring>

#include "database/context.h"
#include "database/freespace.h"
#include "database/network.h"
#include "index/file_values.h"
#include "platform/platform.h"
#include "records/datafile.h"
#include "storage/byteorder.h"
#include "storage/filelayer.h"
#include "storage/header.h"
#include "storage/library.h"
#include "storage/openclose.h"

namespace nol {
namespace {

constexpr int kId32At = 506;
constexpr int kId16At = 510;
constexpr int16_t kReadOnly = 1;

// The custom area straight from the header block, for a file the open
// refuses: the header is what identifies it, whatever its tree holds.
int16_t read_header_block(const char* name, HeaderRecord* record) {
    IDXFILE h{};
    if (open_as(&h, name, kReadOnly, os::Share::Shared) < 0) return KR_OLDFILE;
    IDXHEADER header;
    const int16_t rc = header_read(&h, &header);
    close_handle(&h);
    if (rc != 0) return rc;
    if (header.customlen < 0 || header.customlen > kHeaderRecordLen) return KR_BADHEADER;
    record->length = static_cast<int16_t>(header.customlen);
    std::memcpy(record->data, header.custom, static_cast<size_t>(record->length));
    std::memcpy(record->byteorder, header.byteorder, sizeof record->byteorder);
    return 0;
}

// A context block of its own for the open, the caller's current one given
// back on every way out.
class BorrowedContext {
public:
    BorrowedContext()
        : saved_(current_context()),
          block_(static_cast<DBCONTEXT*>(os::global_alloc(sizeof(DBCONTEXT)))) {
        if (block_ != nullptr) init_context(block_);
    }
    ~BorrowedContext() {
        if (block_ != nullptr) os::global_free(block_);
        make_current(saved_);
    }
    BorrowedContext(const BorrowedContext&) = delete;
    BorrowedContext& operator=(const BorrowedContext&) = delete;
    DBCONTEXT* block() const { return block_; }

private:
    DBCONTEXT* saved_;
    DBCONTEXT* block_;
};

}  // namespace

int16_t read_header_record(const char* name, HeaderRecord* record) {
    NOL_API_GUARD;  // the tests call this directly
    *record = HeaderRecord{};
    if (name == nullptr || !os::file_exists(name)) return KR_OLDFILE;
    BorrowedContext ctx;
    if (ctx.block() == nullptr) return KR_NOMEMORY;
    DBHANDLE db{};
    db.dbctx = ctx.block();
    DBSETCUR(&db);
    // Read only: an open for writing would sweep the semaphores of its
    // share slot through the tree, which fails, and would write, on a
    // damaged file.
    int16_t rc = data_open(&db.dbfile, name, nullptr, 0, 'S', kReadOnly, nullptr);
    if (rc == 0) {
        rc = get_custom(&db.dbfile, record->data, kHeaderRecordLen);
        record->length = db.dbfile.retdatalen;
        std::memcpy(record->byteorder, db.dbfile.byteorder, sizeof record->byteorder);
        close_or_drop(&db.dbfile);
        return rc;
    }
    // Another program at work on it: its header block may be half written.
    if (rc == KR_SHAREDOPEN || rc == KR_BUSY) return rc;
    return read_header_block(name, record);
}

bool holds_identifier(const HeaderRecord& record, int32_t id32, int16_t id16) {
    int32_t got32;
    int16_t got16;
    std::memcpy(&got32, record.data + kId32At, sizeof got32);
    std::memcpy(&got16, record.data + kId16At, sizeof got16);
    return file32(got32, record.byteorder) == id32 && file16(got16, record.byteorder) == id16;
}

int16_t rebuild_in_place(const std::string& name, const RebuildOptions& options,
                         RebuildReport* report) {
    NOL_API_GUARD;  // the tool calls this directly
    if (!os::file_exists(name.c_str())) return KR_OLDFILE;
    report->temp = temp_name_for(name);
    if (clear_temp_file(report->temp) != 0) return KR_NEWFILE;

    bool out_of_room = false;
    BuildOptions build;
    build.progress = options.slots;
    build.before_slot = [&]() -> int16_t {
        out_of_room = !room_beside(name.c_str());
        return out_of_room ? int16_t{KR_DISKFULL} : int16_t{0};
    };
    const int16_t rc = bulk_build(name.c_str(), report->temp.c_str(), build, &report->build);
    if (out_of_room) {
        unlink_file(report->temp.c_str());
        return KR_DISKFULL;
    }
    // The build reports its last failure; the rebuild its first.
    if (rc != 0) return report->build.first_failure != 0 ? report->build.first_failure : rc;

    auto check = [&] {
        report->check = inspect_file(report->temp.c_str(), options.damaged, options.keynums);
        report->checked = true;
        return report->check.status;
    };
    return replace_file(name, report->temp, check, &report->build.old_stamp);
}

}  // namespace nol

extern "C" {

int16_t DBGETHEADERINFORMATION(const char* name, void* buffer) {
    NOL_API_GUARD;
    if (buffer == nullptr) return 0;
    nol::HeaderRecord record;
    if (nol::read_header_record(name, &record) != 0) return 0;
    std::memcpy(buffer, record.data, static_cast<size_t>(record.length));
    return 1;
}

int16_t DBREBUILD(DBCONTEXT* ctx, const char* name, int32_t id32, int16_t id16,
                  DBPROGRESSPROC progress) {
    NOL_API_GUARD;
    if (ctx == nullptr) return KR_BADARG;
    if (name == nullptr || !nol::os::file_exists(name)) return KR_OLDFILE;
    nol::make_current(ctx);
    nol::NWTTSTHRESH();
    if (progress) progress(0, 0);
    if (id32 != 0 || id16 != 0) {
        nol::HeaderRecord record;
        if (nol::read_header_record(name, &record) != 0 ||
            !nol::holds_identifier(record, id32, id16))
            return KR_FREELIST;  // also: the header record is not the one expected
    }
    nol::RebuildOptions options;
    if (progress) {
        options.slots = [&](int64_t slot, int64_t) { progress(1, static_cast<int32_t>(slot)); };
        options.keynums = [&](int keynum) { progress(2, keynum); };
    }
    nol::RebuildReport report;
    return nol::rebuild_in_place(name, options, &report);
}

}  // extern "C"
