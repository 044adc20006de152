// zovfuzz: runs the program's own readers, under Wine, on mutated copies of
// small valid inputs, one target per reader:
//
//   package   the package reader, header and table, from a file and from an
//             offset inside a larger file (as -X and -T give it)
//   dunzip    the decompression library on one-file archives
//   member    the member checks before expansion; an archive they pass is
//             then expanded and must give exactly the entry's file and size
//   db        the database engine: open, walk, read every record, and a
//             merge of the input into a scratch copy of a main database
//   manifest  zovpack's manifest parser
//
//   zovfuzz TARGET FIXTURES SCRATCH [--seed N] [--count N] [--limit-ms N] [--save DIR]
//   zovfuzz TARGET FIXTURES SCRATCH --replay FILE...
//
// Mutations are drawn from one seeded generator, so a seed and a count
// name the same inputs on every machine. A finding is a crash, an input
// that runs past the time limit, heap damage (HeapValidate after every
// input; run under WINEDEBUG=warn+heap for Wine's own checks), a file
// written outside the target's scratch directory, or a broken promise of
// the member checks. Each is saved as TARGET-SEED-INDEX.bin in the save
// directory and the program ends with status 3; status 0 means nothing
// was found. The last line printed is "TARGET: N inputs in S s (R/s), A
// accepted" (A: inputs the reader took as valid).
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include "clientdb/clientdb.h"
#include "install/install.h"
#include "package/package.h"
#include "setup/setup.h"
#include "support/support.h"
#include "../../tools/zovpack/zovpack.h"

namespace {

// ---- files -------------------------------------------------------------------------

std::string ReadAll(const std::string &path)
{
    std::string bytes;
    ReadFileBytes(path, &bytes);
    return bytes;
}

bool WriteAll(const std::string &path, const std::string &bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD wrote = 0;
    bool ok = WriteFile(h, bytes.data(), (DWORD)bytes.size(), &wrote, nullptr) && wrote == bytes.size();
    return CloseHandle(h) && ok;
}

// Names in a directory (without . and ..), a directory marked with a
// trailing backslash.
std::vector<std::string> Names(const std::string &dir)
{
    std::vector<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return out;
    do {
        if (strcmp(fd.cFileName, ".") && strcmp(fd.cFileName, ".."))
            out.push_back(std::string(fd.cFileName) + ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : ""));
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return out;
}

void EmptyDirectory(const std::string &dir)
{
    for (const std::string &name : Names(dir)) {
        std::string path = dir + "\\" + name;
        if (name.back() == '\\') {
            path.pop_back();
            EmptyDirectory(path);
            RemoveDirectoryA(path.c_str());
        } else {
            SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileA(path.c_str());
        }
    }
}

// ---- the generator and the mutations --------------------------------------------------

uint64_t rng_state;
uint32_t Next32()
{
    // splitmix64: small, seedable, the same everywhere.
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (uint32_t)((z ^ (z >> 31)) >> 32);
}
uint32_t Below(uint32_t n) { return n ? Next32() % n : 0; }

const uint32_t kEdges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF, 0x10000,
                           0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};

void PutLe(std::string *s, size_t at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes && at + i < s->size(); i++)
        (*s)[at + i] = (char)(value >> (8 * i));
}

std::string Mutate(const std::vector<std::string> &seeds)
{
    std::string s = seeds[Below((uint32_t)seeds.size())];
    int ops = 1 + (int)Below(6);
    for (int op = 0; op < ops; op++) {
        size_t n = s.size();
        switch (Below(8)) {
        case 0:  // bit flips
            for (int k = 1 + (int)Below(4); k > 0 && n; k--)
                s[Below((uint32_t)n)] ^= (char)(1 << Below(8));
            break;
        case 1:  // random bytes
            for (int k = 1 + (int)Below(4); k > 0 && n; k--)
                s[Below((uint32_t)n)] = (char)Next32();
            break;
        case 2: {  // a run of one byte
            if (!n)
                break;
            size_t at = Below((uint32_t)n), len = 1 + Below(64);
            char c = Below(2) ? (char)Next32() : (char)(Below(2) ? 0 : 0xFF);
            for (size_t i = at; i < n && i < at + len; i++)
                s[i] = c;
            break;
        }
        case 3:  // truncation
            if (n)
                s.resize(Below((uint32_t)n));
            break;
        case 4:  // a length or count at an edge
            if (n >= 2)
                PutLe(&s, Below((uint32_t)n - 1), kEdges[Below(sizeof kEdges / sizeof kEdges[0])],
                      Below(2) ? 2 : 4);
            break;
        case 5: {  // a length near the bytes that follow
            if (n < 4)
                break;
            size_t at = Below((uint32_t)n - 2);
            PutLe(&s, at, (uint32_t)(n - at) + Below(5) - 2, 2);
            break;
        }
        case 6: {  // splice: the head of this input, the tail of another
            const std::string &other = seeds[Below((uint32_t)seeds.size())];
            size_t a = Below((uint32_t)n + 1), b = Below((uint32_t)other.size() + 1);
            s = s.substr(0, a) + other.substr(b);
            break;
        }
        case 7: {  // a piece copied elsewhere (or inserted)
            if (!n)
                break;
            size_t from = Below((uint32_t)n), len = 1 + Below(32);
            std::string piece = s.substr(from, len);
            size_t to = Below((uint32_t)n + 1);
            if (Below(2))
                s.insert(to, piece);
            else
                s.replace(to, piece.size(), piece);
            break;
        }
        }
        if (s.size() > 1 << 20)
            s.resize(1 << 20);
    }
    return s;
}

// ---- the run of one input ---------------------------------------------------------------

std::string scratch;          // the target's own directory
std::string current_path;     // the input being run, kept for a crash
std::string save_dir;
std::string target_name;
std::string finding;          // set by a target that found a broken promise
uint32_t accepted;            // inputs the reader took as valid (to see that mutations reach deep)
volatile LONG input_serial;   // counts inputs; the watchdog watches it
volatile LONG input_running;
DWORD limit_ms = 5000;
uint64_t seed;
uint32_t index_in_run;

void SaveFinding(const char *what)
{
    char name[128];
    snprintf(name, sizeof name, "%s-%llu-%u.bin", target_name.c_str(), (unsigned long long)seed, index_in_run);
    std::string to = save_dir + "\\" + name;
    CopyFileA(current_path.c_str(), to.c_str(), FALSE);
    printf("FINDING %s: %s (input saved as %s)\n", target_name.c_str(), what, to.c_str());
    fflush(stdout);
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS *info)
{
    char what[64];
    snprintf(what, sizeof what, "crash, exception 0x%08lX",
             (unsigned long)info->ExceptionRecord->ExceptionCode);
    SaveFinding(what);
    ExitProcess(3);
}

DWORD WINAPI Watchdog(void *)
{
    LONG seen = -1;
    DWORD since = GetTickCount();
    for (;;) {
        Sleep(100);
        LONG now = input_serial;
        if (now != seen || !input_running) {
            seen = now;
            since = GetTickCount();
        } else if (GetTickCount() - since > limit_ms) {
            SaveFinding("hang past the time limit");
            ExitProcess(3);
        }
    }
}

// ---- targets -------------------------------------------------------------------------------

void ClearCommandLine()
{
    skip_modem = quiet_finish = system_check = write_version_inf = 0;
    explicit_package = offset_given = given_offset = 0;
    package_path[0] = 0;
}

void RunPackage(const std::string &input)
{
    // From a file, and from an offset inside a larger one.
    for (int embedded = 0; embedded < 2; embedded++) {
        std::string bytes = input;
        uint32_t offset = 0;
        if (embedded) {
            offset = 1 + (uint32_t)(input.size() % 977);
            bytes = std::string(offset, 'M') + input;
        }
        std::string path = scratch + "\\pkg.bin";
        WriteAll(path, bytes);
        ResetPackageSettings();
        ClearCommandLine();
        setup_error = 0;
        explicit_package = 1;
        CopyText(package_path, sizeof package_path, path.c_str());
        offset_given = embedded;
        given_offset = offset;
        if (OpenPackage() && ReadPackageHeader()) {
            accepted++;
            // What the reader accepted obeys its promises.
            for (uint16_t i = 0; i < file_count; i++)
                if (!IsSafeMemberName(file_table[i]->name))
                    finding = "an unsafe member name was accepted";
            if (accepted_builds.count > WORDS_MAX || addon_apps.count > ADDON_MAX)
                finding = "a count past its limit was accepted";
        }
        ResetPackageSettings();
    }
}

typedef uint32_t(WINAPI *DunzipFn)(void *);
DunzipFn dunzip;

uint32_t Expand(const std::string &archive, const std::string &dir)
{
    uint8_t record[UNZIP_RECORD_SIZE] = {};
    auto put = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            record[at + i] = (uint8_t)(v >> (8 * i));
    };
    put(0, UNZIP_RECORD_SIZE);
    put(4, 8);
    put(8, (uint32_t)(uintptr_t)archive.c_str());
    put(24, (uint32_t)(uintptr_t)dir.c_str());
    return dunzip(record);
}

void RunDunzip(const std::string &input)
{
    std::string archive = scratch + "\\in.zip", out = scratch + "\\out";
    WriteAll(archive, input);
    uint32_t r = Expand(archive, out);
    accepted += r == 0;
    std::vector<std::string> names = Names(out);
    if (names.size() > 1 || (!names.empty() && names[0].back() == '\\'))
        finding = "more than one file, or a directory, in the destination";
    if (r != 0 && !names.empty())
        finding = "a failed expansion left a file";
    EmptyDirectory(out);
}

// The member checks, then the library on what they pass: the result must
// be exactly the entry's file with the entry's size.
void RunMember(const std::string &input)
{
    std::string path = scratch + "\\pkg.bin", out = scratch + "\\out";
    WriteAll(path, "PACKAGE" + input);
    // The entry names the archive's own file and size, as the fixture
    // built them, so that mutations explore both sides of every check.
    static const struct { const char *name; uint32_t size; } entries[] = {
        {"ccl\\text.txt", 2160}, {"SMALL.TXT", 14}, {"x\\small.txt", 14}, {"a.txt", 0}};
    // Chosen by the input's bytes, so that a saved input meets the same entry.
    uint32_t hash = 2166136261u;
    for (char c : input)
        hash = (hash ^ (uint8_t)c) * 16777619u;
    const auto &e = entries[hash % 4];
    std::string name = e.name;
    FileEntry entry = {e.size, (uint32_t)input.size(), 7, &name[0]};
    package_handle = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    setup_error = 0;
    int passed = CheckMemberArchive(&entry);
    CloseHandle(package_handle);
    package_handle = INVALID_HANDLE_VALUE;
    if (!passed) {
        if (setup_error != ERR_MEMBER_ARCHIVE && setup_error != ERR_MEMBER_READ && setup_error != ERR_MEMBER_SEEK)
            finding = "a refusal without its code";
        return;
    }
    accepted++;
    std::string archive = scratch + "\\in.zip";
    WriteAll(archive, input);
    uint32_t r = Expand(archive, out);
    std::vector<std::string> names = Names(out);
    if (r == 0 || r == 49) {
        std::string want = FilePart(name.c_str());
        if (names.size() != 1 || !EqualNames(names[0].c_str(), want.c_str()))
            finding = "the library wrote another name than the checked entry's";
        else if (GetFileSizeByName((out + "\\" + names[0]).c_str()) != entry.size)
            finding = "the library wrote another size than the checked entry's";
    } else if (!names.empty()) {
        finding = "a failed expansion left a file";
    }
    EmptyDirectory(out);
}

std::string main_fixture;

int WalkVisitor(DbHandle *db, uint32_t gid, uint32_t length)
{
    uint16_t got = 0;
    void *data = DbReadRecord(db, gid, nullptr, &got);
    if (data)
        FreeBlock(data);
    return 1;
}

void RunDb(const std::string &input)
{
    std::string source = scratch + "\\MERGE.DB", main = scratch + "\\MAIN.IDX";
    WriteAll(source, input);
    DbHandle *db = nullptr;
    if (DbOpen(source.c_str(), &db) == 0 && db) {
        accepted++;
        DbForEachRecord(db, WalkVisitor);
        // Merged into a scratch copy of a main database.
        WriteAll(main, main_fixture);
        DbHandle *target = nullptr;
        if (DbOpen(main.c_str(), &target) == 0 && target) {
            cancel_request = 0;
            CopyDatabaseRecords(target, db);
            DbForEachRecord(target, WalkVisitor);
            DbClose(target);
        }
        DbClose(db);
    }
    // The input as the main database, a sound one merged into it: a merge
    // that closed well leaves a file that opens again (appends behind a
    // record cut short made one that did not).
    DbHandle *target = nullptr;
    WriteAll(main, input);
    if (DbOpen(main.c_str(), &target) == 0 && target) {
        WriteAll(source, main_fixture);
        DbHandle *sound = nullptr;
        int closed = 0;
        if (DbOpen(source.c_str(), &sound) == 0 && sound) {
            cancel_request = 0;
            closed = CopyDatabaseRecords(target, sound);
            DbClose(sound);
        }
        closed = DbClose(target) && closed;
        DbHandle *again = nullptr;
        if (closed && DbOpen(main.c_str(), &again) != 0)
            finding = "a merge that closed well left a database that does not open";
        DbClose(again);
    }
}

void RunManifest(const std::string &input)
{
    std::string path = scratch + "\\update.ini";
    WriteAll(path, input);
    Manifest m;
    std::string error;
    accepted += ReadManifest(path, &m, &error);
}

struct Target {
    const char *name;
    void (*run)(const std::string &);
    std::vector<const char *> fixtures;
};
const Target kTargets[] = {
    {"package", RunPackage, {"package.bin"}},
    {"dunzip", RunDunzip, {"zip_stored.zip", "zip_deflate.zip", "zip_stream.zip"}},
    {"member", RunMember, {"zip_stored.zip", "zip_deflate.zip", "zip_stream.zip"}},
    {"db", RunDb, {"main.db", "merge.db", "merge_older.db"}},
    {"manifest", RunManifest, {"manifest.ini"}},
};

// What the scratch root may hold after an input: the target's directory
// and the input being run. Anything else was written outside.
bool ScratchIsClean(const std::string &root)
{
    for (const std::string &name : Names(root))
        if (name != "work\\" && name != "current.bin")
            return false;
    for (const std::string &name : Names(scratch))
        if (name.back() == '\\' && name != "out\\")
            return false;
    return true;
}

// Runs one input with every check; false after a finding (saved).
bool RunOne(const Target &t, const std::string &root, const std::string &input)
{
    WriteAll(current_path, input);
    finding.clear();
    InterlockedIncrement(&input_serial);
    input_running = 1;
    t.run(input);
    input_running = 0;
    if (!finding.empty()) {
        SaveFinding(finding.c_str());
        return false;
    }
    if (!HeapValidate(GetProcessHeap(), 0, nullptr)) {
        SaveFinding("heap damage");
        return false;
    }
    if (!ScratchIsClean(root)) {
        SaveFinding("a file written outside the scratch directory");
        return false;
    }
    return true;
}

}  // namespace

// zovpack's file reader, which its manifest parser uses.
bool ReadFileBytes(const std::string &path, std::string *bytes)
{
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD size = GetFileSize(h, nullptr), got = 0;
    bytes->assign(size == INVALID_FILE_SIZE ? 0 : size, '\0');
    bool ok = bytes->empty() || (ReadFile(h, &(*bytes)[0], (DWORD)bytes->size(), &got, nullptr) && got == size);
    CloseHandle(h);
    return ok;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: zovfuzz TARGET FIXTURES SCRATCH [--seed N] [--count N] [--limit-ms N] "
                        "[--save DIR] [--replay FILE...]\n");
        return 2;
    }
    const Target *target = nullptr;
    for (const Target &t : kTargets)
        if (strcmp(t.name, argv[1]) == 0)
            target = &t;
    if (!target) {
        fprintf(stderr, "zovfuzz: unknown target %s\n", argv[1]);
        return 2;
    }
    target_name = target->name;
    std::string fixtures = argv[2], root = argv[3];
    uint32_t count = 1000;
    seed = 1;
    save_dir = root;
    std::vector<std::string> replay;
    for (int i = 4; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--seed" && i + 1 < argc)
            seed = strtoull(argv[++i], nullptr, 0);
        else if (a == "--count" && i + 1 < argc)
            count = (uint32_t)strtoul(argv[++i], nullptr, 0);
        else if (a == "--limit-ms" && i + 1 < argc)
            limit_ms = (DWORD)strtoul(argv[++i], nullptr, 0);
        else if (a == "--save" && i + 1 < argc)
            save_dir = argv[++i];
        else if (a == "--replay") {
            while (i + 1 < argc)
                replay.push_back(argv[++i]);
        } else {
            fprintf(stderr, "zovfuzz: unknown option %s\n", a.c_str());
            return 2;
        }
    }

    CreateDirectoryChain(root.c_str());
    scratch = root + "\\work";
    CreateDirectoryA(scratch.c_str(), nullptr);
    EmptyDirectory(scratch);
    CreateDirectoryA((scratch + "\\out").c_str(), nullptr);
    current_path = root + "\\current.bin";
    CopyText(client_dir, sizeof client_dir, scratch.c_str());

    std::vector<std::string> seeds;
    for (const char *f : target->fixtures) {
        seeds.push_back(ReadAll(fixtures + "\\" + f));
        if (seeds.back().empty()) {
            fprintf(stderr, "zovfuzz: no fixture %s\\%s\n", fixtures.c_str(), f);
            return 2;
        }
    }
    main_fixture = ReadAll(fixtures + "\\main.db");
    if (!copy_buffer)
        copy_buffer = (uint8_t *)AllocBlock(COPY_BUFFER_SIZE);
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, sizeof exe);
    *strrchr(exe, '\\') = 0;
    dunzip = (DunzipFn)(void *)GetProcAddress(LoadLibraryA((std::string(exe) + "\\dunzip32.dll").c_str()),
                                              "dunzip");
    if (!dunzip) {
        fprintf(stderr, "zovfuzz: dunzip32.dll not found beside the program\n");
        return 2;
    }

    SetUnhandledExceptionFilter(OnCrash);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));

    DWORD start = GetTickCount();
    uint32_t ran = 0;
    if (!replay.empty()) {
        // Saved findings, each run once: they must no longer be findings.
        for (const std::string &file : replay) {
            std::string input = ReadAll(file);
            index_in_run = ran;
            if (!RunOne(*target, root, input))
                return 3;
            ran++;
        }
    } else {
        rng_state = seed;
        for (index_in_run = 0; index_in_run < count; index_in_run++) {
            // Every input's mutations come from the seed and its index
            // alone, so one finding can be made again without the rest.
            rng_state = seed * 0x100000001B3ull + index_in_run;
            std::string input = Mutate(seeds);
            if (!RunOne(*target, root, input))
                return 3;
            ran++;
        }
    }
    double seconds = (GetTickCount() - start) / 1000.0;
    printf("%s: %u inputs in %.1f s (%.0f/s), %u accepted\n", target->name, ran, seconds,
           seconds > 0 ? ran / seconds : 0.0, accepted);
    return 0;
}
