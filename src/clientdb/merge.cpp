// The database merge: the records of the package's databases (read in
// place from the package) and of IDB\MERGE.DB go into the client's
// IDB\MAIN.IDX, which then gets the merge marker, the new version and the
// two texts; afterwards the client's home is recorded in win.ini and the
// registry.
//
// Records are not written one by one as they are read: they are queued and
// written in batches of a little over 64000 data bytes, each batch newest
// first, so that reading and writing alternate in large runs.
#include "clientdb/clientdb.h"
#include "integration/integration.h"
#include "install/install.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

#include <string.h>

namespace {

const uint32_t FLUSH_THRESHOLD = 64000;
// A batch holds at most the threshold plus one record of 65535 bytes, and
// every queued record has at least one byte.
const uint32_t PENDING_DATA_MAX = FLUSH_THRESHOLD + 65536;
const uint32_t PENDING_RECORDS_MAX = FLUSH_THRESHOLD + 2;
// The gauge is moved and the messages pumped at most this often (ms): a
// million records would otherwise spend most of the merge repainting.
const DWORD PUMP_INTERVAL = 30;

struct PendingRecord {
    uint32_t gid;
    uint16_t length;
    uint32_t data;               // offset in pending_data
};

DbHandle *main_db;
DbHandle *source_db;
HWND merge_dialog;
UINT merge_dialog_id;
int db_dialog_open;              // dialog 210 is open

// The pending list, in reading order (a flush walks it backwards, newest
// first). Both arrays are allocated for the whole merge at once.
PendingRecord *pending;
uint32_t pending_count;
uint8_t *pending_data;
uint32_t pending_bytes;

uint32_t progress;
DWORD last_pump;

const char MERGE_DB_NAME[] = "IDB\\MERGE.DB";
const char DIZO_SECTION[] = "DIZO";

}  // namespace

static void SetGauge(UINT message, uint32_t value)
{
    if (merge_dialog)
        SendDlgItemMessageA(merge_dialog, IDC_GAUGE, message, 0, (LPARAM)value);
}

// Moves the gauge to the progress counter and pumps, unless that was done
// a moment ago (`force` does it anyway).
static void ShowProgress(int force)
{
    DWORD now = GetTickCount();
    if (!force && now - last_pump < PUMP_INTERVAL)
        return;
    last_pump = now;
    SetGauge(GAUGE_SETPOS, progress);
    PumpMessages();
}

static void OpenMergeDialog(UINT id)
{
    merge_dialog_id = id;
    merge_dialog = OpenModelessDialog(id, MergeDialogProc);
}

static void CloseMergeDialog()
{
    CloseModelessDialog(merge_dialog_id);
    merge_dialog = nullptr;
}

INT_PTR CALLBACK MergeDialogProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    default:
        return FALSE;
    }
}

static void AllocPending()
{
    if (!pending) {
        pending = (PendingRecord *)AllocBlock(PENDING_RECORDS_MAX * sizeof *pending);
        pending_data = (uint8_t *)AllocBlock(PENDING_DATA_MAX);
    }
    pending_count = 0;
    pending_bytes = 0;
}

static void FreePending()
{
    if (pending) {
        FreeBlock(pending);
        FreeBlock(pending_data);
    }
    pending = nullptr;
    pending_data = nullptr;
    pending_count = 0;
    pending_bytes = 0;
}

// Logs "Wrote GID %lu (size %u)", the line put together here, at the end
// of the log's text when it can go there: it is logged for every record
// copied, and the general formatter, or a copy of the line checked for
// escapes, would cost more than the copying.
static void LogWritten(uint32_t gid, uint16_t size)
{
    static const char WROTE[] = "Wrote GID ";
    static const char SIZE[] = " (size ";
    char own[sizeof WROTE + sizeof SIZE + 24];
    char *space = PlainLineSpace();
    char *line = space ? space : own;
    size_t n = 0;
    for (size_t i = 0; WROTE[i]; i++)
        line[n++] = WROTE[i];
    n += FormatDecimal(line + n, gid);
    for (size_t i = 0; SIZE[i]; i++)
        line[n++] = SIZE[i];
    n += FormatDecimal(line + n, size);
    line[n++] = ')';
    if (space) {
        EndPlainLine(n);
        return;
    }
    line[n] = '\0';
    LogPlainLine(line, n);
}

void FlushPendingRecords()
{
    if (!pending_count)
        return;
    // Newest first. GIDs 0x01xxxxxx are the client's 'p' records; all
    // others are 'b', whatever their type was in the source.
    DbWriteItem *items = (DbWriteItem *)AllocBlock(pending_count * sizeof *items);
    for (uint32_t i = 0; i < pending_count; i++) {
        const PendingRecord *record = &pending[pending_count - 1 - i];
        items[i].gid = record->gid;
        items[i].length = record->length;
        items[i].type = (record->gid >> 24) == 0x01 ? 'p' : 'b';
        items[i].data = pending_data + record->data;
    }
    DbWriteRecords(main_db, items, pending_count);
    for (uint32_t i = 0; i < pending_count && items[i].result >= 0; i++) {
        if (items[i].result)
            LogWritten(items[i].gid, items[i].length);
        else
            LogMessage("Failed to write GID %lu", (unsigned long)items[i].gid);
        // After a Cancel the rest of the list is discarded.
        if (!items[i].result && cancel_request)
            break;
        ShowProgress(0);
    }
    FreeBlock(items);
    pending_count = 0;
    pending_bytes = 0;
}

static int QueueRecord(DbHandle *db, uint32_t gid, uint32_t length, uint32_t step)
{
    if (cancel_request)
        return 0;
    progress += step;
    ShowProgress(0);
    uint16_t n = (uint16_t)length;
    if (n == 0)
        return 1;
    if (!pending)
        AllocPending();
    PendingRecord *record = &pending[pending_count];
    record->gid = gid;
    record->length = n;
    record->data = pending_bytes;
    if (!DbReadRecord(db, gid, pending_data + pending_bytes, nullptr)) {
        LogMessage("Couldn't read GID %lu", (unsigned long)gid);
        return 1;
    }
    pending_count++;
    pending_bytes += n;
    if (pending_bytes > FLUSH_THRESHOLD)
        FlushPendingRecords();
    return 1;
}

int PackageRecordVisitor(DbHandle *db, uint32_t gid, uint32_t length)
{
    return QueueRecord(db, gid, length, (uint16_t)length / 10);
}

int MergeRecordVisitor(DbHandle *db, uint32_t gid, uint32_t length)
{
    return QueueRecord(db, gid, length, 1);
}

// Walks `source` with `visitor` and writes what is still pending. 0 when
// the user cancelled (on a full disk).
static int CopyRecords(DbHandle *source, DbVisitor visitor)
{
    DbForEachRecord(source, visitor);
    if (cancel_request)
        return 0;
    FlushPendingRecords();
    ShowProgress(1);
    return !cancel_request;
}

int CopyDatabaseRecords(DbHandle *main, DbHandle *source)
{
    DbHandle *saved = main_db;
    main_db = main;
    AllocPending();
    int result = CopyRecords(source, MergeRecordVisitor);
    FreePending();
    main_db = saved;
    return result;
}

void CloseMergeDatabases()
{
    DbClose(main_db);
    main_db = nullptr;
    if (source_db) {
        DbClose(source_db);
        source_db = nullptr;
    }
    if (db_dialog_open) {
        CloseModelessDialog(IDD_DB_PROGRESS);
        db_dialog_open = 0;
    }
    merge_dialog = nullptr;
    FreePending();
}

static int OpenMainDatabase()
{
    char path[PATH_BUF];
    if (!JoinPath(path, client_dir, "IDB", "MAIN.IDX", nullptr))
        return 0;
    return DbOpen(path, &main_db) == 0;
}

// The file table entry of a merge list name (compared without regard to
// case), or null.
static const FileEntry *FindMember(const char *name)
{
    for (uint16_t i = 0; file_table && i < file_count; i++)
        if (file_table[i] && file_table[i]->name && lstrcmpiA(file_table[i]->name, name) == 0)
            return file_table[i];
    return nullptr;
}

// One package merge pass over the members named in `list`. 0 on failure
// (setup_error 22) or cancel; everything is closed then.
static int MergePackagePass(const TextList *list, UINT dialog_id)
{
    uint32_t range = 0;
    for (uint16_t i = 0; i < list->count; i++) {
        const FileEntry *entry = FindMember(list->column[0][i]);
        if (entry)
            range += entry->size / 10;
    }
    OpenMergeDialog(dialog_id);
    if (!OpenMainDatabase()) {
        CloseMergeDialog();
        CloseMergeDatabases();
        setup_error = ERR_DB_OPEN;
        return 0;
    }
    SetGauge(GAUGE_SETRANGE, range);
    progress = 0;
    AllocPending();
    for (uint16_t i = 0; i < list->count; i++) {
        const char *name = list->column[0][i];
        const FileEntry *entry = FindMember(name);
        DbHandle *member = nullptr;
        // A name without a member, or a member whose stored bytes are not
        // all there, adds nothing. Only the stored bytes are the database:
        // the region never reaches into the member that follows.
        uint32_t length = entry ? (entry->size < entry->packed_size ? entry->size
                                                                    : entry->packed_size)
                                : 0;
        if (!entry || DbOpenEmbedded(name, &member, entry->offset, length, package_handle) != 0) {
            LogMessage("Couldn't open merge member %s", name);
            continue;
        }
        DbForEachRecord(member, PackageRecordVisitor);
        DbReleaseIndex(member);
        if (cancel_request) {
            CloseMergeDialog();
            CloseMergeDatabases();
            return 0;
        }
        FlushPendingRecords();
        if (cancel_request) {
            CloseMergeDialog();
            CloseMergeDatabases();
            return 0;
        }
    }
    ShowProgress(1);
    // The close tells whether the pass's held-back changes reached the file.
    int closed = DbClose(main_db);
    main_db = nullptr;
    CloseMergeDialog();
    if (!closed) {
        CloseMergeDatabases();
        setup_error = ERR_DB_OPEN;
        return 0;
    }
    return 1;
}

static int Fail(uint16_t code)
{
    CloseMergeDatabases();
    if (code)
        setup_error = code;
    return 0;
}

static void WriteClientHome()
{
    SetRegistryString(HKEY_LOCAL_MACHINE, ZOV_CLIENT_KEY, "AppPath", client_dir);
    SetRegistryString(HKEY_CURRENT_USER, ZOV_CLIENT_KEY, "AppPath", client_dir);
}

// Steps up to the closing of the databases: the three sources, the marker,
// the version and the texts. 1 with the databases closed and every change
// in the file; 0 as MergeDatabases fails, everything closed.
static int MergeIntoMain(char *merge_path)
{
    if (merge_list_a.count && !MergePackagePass(&merge_list_a, IDD_MERGE_A_PROGRESS))
        return 0;
    if (merge_list_b.count && !MergePackagePass(&merge_list_b, IDD_MERGE_B_PROGRESS))
        return 0;

    if (merge_source_dir[0]) {
        OpenMergeDialog(IDD_DB_PROGRESS);
        db_dialog_open = 1;
        SetGauge(GAUGE_SETPOS, 1);
        JoinPath(merge_path, merge_source_dir, MERGE_DB_NAME, nullptr);
        if (!merge_path[0] || DbOpen(merge_path, &source_db) != 0) {
            // The update carried it: going on without it would lose its
            // records without a word.
            LogMessage("Couldn't open old db");
            return Fail(ERR_DB_OPEN);
        }
        uint16_t length = 0;
        uint8_t *version = (uint8_t *)DbReadRecord(source_db, GID_VERSION, nullptr, &length);
        unsigned major = version && length > 1 ? version[1] : 0;
        unsigned minor = version && length > 2 ? version[2] : 0;
        if (version)
            FreeBlock(version);
        LogMessage("Old version: %u.%u", major, minor);
        SetGauge(GAUGE_SETPOS, 2);
    }
    PumpMessages();

    if (!OpenMainDatabase())
        return Fail(ERR_DB_OPEN);
    static const uint8_t marker[4] = {0, 0, 0, 1};
    DbWriteRecord(main_db, GID_MERGE_MARKER, marker, sizeof marker, 'b');

    if (source_db) {
        SetGauge(GAUGE_SETRANGE, DbRecordCount(source_db));
        progress = 0;
        AllocPending();
        if (!CopyRecords(source_db, MergeRecordVisitor))
            return Fail(0);
        // Read to its end: its index goes before the held-back changes are
        // written, which is when the merge needs the most memory.
        DbClose(source_db);
        source_db = nullptr;
    }
    // The copied records' held-back changes go to the file now, so that a
    // failure among them is told apart from the version's and the texts'.
    if (!DbFlush(main_db))
        return Fail(ERR_DB_OPEN);

    if (new_db_version) {
        uint16_t length = 0;
        uint8_t *version = (uint8_t *)DbReadRecord(main_db, GID_VERSION, nullptr, &length);
        // A record too short to hold both version bytes cannot be stamped.
        if (!version || length < 3) {
            if (version)
                FreeBlock(version);
            return Fail(ERR_DB_VERSION_READ);
        }
        version[1] = (uint8_t)(new_db_version & 0xFF);
        version[2] = (uint8_t)(new_db_version >> 8);
        int written = DbWriteRecord(main_db, GID_VERSION, version, length, 'b');
        FreeBlock(version);
        if (!written)
            return Fail(ERR_DB_VERSION_WRITE);
        LogMessage("New version: %u.%u", new_db_version & 0xFF, new_db_version >> 8);
    }
    if (client_version[0] && !DbWriteText(main_db, GID_CLIENT_VERSION, client_version))
        return Fail(ERR_DB_CLIENT_VERSION);
    if (stamp_text[0] && !DbWriteText(main_db, GID_STAMP_TEXT, stamp_text))
        return Fail(ERR_DB_STAMP_TEXT);

    int closed = DbClose(main_db);
    main_db = nullptr;
    CloseMergeDatabases();
    return closed ? 1 : Fail(ERR_DB_OPEN);
}

int MergeDatabases()
{
    last_pump = 0;
    // The merge's changes to the main database are one unit: kept in its
    // journal until they are all in the file. When the caller has a
    // transaction of its own open, committing is left to it.
    int own = DbBeginTransaction();
    char merge_path[PATH_BUF] = "";
    if (!MergeIntoMain(merge_path)) {
        if (own)
            DbRollbackTransaction();
        return 0;
    }
    if (own && !DbCommitTransaction()) {
        setup_error = ERR_DB_OPEN;
        return 0;
    }
    if (merge_path[0])
        DeleteFileA(merge_path);

    WriteProfileStringA(DIZO_SECTION, "Installed", "US");
    WriteProfileStringA(DIZO_SECTION, "AppPath", client_dir);
    WriteClientHome();
    DefaultKelvraSetting();

    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    if (version.dwPlatformId == VER_PLATFORM_WIN32_NT || version.dwPlatformId == VER_PLATFORM_WIN32s) {
        WriteClientHome();
    } else {
        AddHelpIndexEntry();
        RegisterUninstaller();
    }
    return 1;
}
