#pragma once
// Runtime support: the setup log, memory blocks, path and text operations.
// Every other subsystem stands on these.
#include <windows.h>
#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

// ---- log.cpp: update.log --------------------------------------------------
enum {
    LOG_LINE_BUF = 768,          // formatted line
    LOG_ESCAPED_BUF = 1024,      // escaped line + CR LF + NUL
    LOG_FLUSH_LIMIT = 64000,     // text held never reaches this; the block's size
};
// printf-like in the conventions of wvsprintfA; one line per call.
void LogMessage(const char *format, ...);
// The formatter LogMessage uses: the wvsprintfA subset (flags '-' and '0',
// width, 'l'/'h', s c d i u x X %) into `size` bytes, cut when longer.
// Returns the length written.
size_t FormatLogLine(char *out, size_t size, const char *format, va_list args);
// What LogMessage("%s", text) adds, `length` being strlen(text), without
// the formatter: for a caller that logs a line per record and puts the
// line together itself.
void LogPlainLine(const char *text, size_t length);
// Room at the end of the log's text for a line of up to LOG_LINE_BUF - 1
// bytes, all of them plain (32..126), that the caller writes there itself
// and ends with EndPlainLine(length): no copy and no check for escapes, for
// a caller that logs a line per record. Null in crash mode (every line goes
// to the disk as it comes): then LogPlainLine.
char *PlainLineSpace();
void EndPlainLine(size_t length);
// The decimal digits of `value` into `out` (at most 10, no NUL); returns
// their count.
size_t FormatDecimal(char *out, uint32_t value);
// Writes the lines gathered so far to the log file, before the program
// waits on the user at its end: a run ended there (Windows shutting down,
// the task ended) keeps its log.
void WriteOutLog();
void FlushLog();
const char *FixedDriveLogPath();
// Escapes one formatted line (LF -> \n, CR -> \r, other bytes outside
// 32..126 -> \ddd) and appends CR LF. Returns the length, CR LF included;
// a line too long for `size` is cut at a whole escape.
size_t EscapeLogLine(const char *text, char *out, size_t size);

// ---- memory.cpp: memory blocks -----------------------------------------------
// Zero-filled; never returns null (asks the user, then ends the process).
void *AllocBlock(size_t size);
int FreeBlock(void *block);
uint16_t PeakBlockCount();
uint16_t LiveBlockCount();
int AskMoreMemory();

// ---- paths.cpp: paths and texts (ANSI, DBCS-aware, at most 259 chars) ------
char *FindChar(const char *text, int byte);
char *FindLastChar(const char *text, int byte);
char *FindSubstring(const char *text, const char *pattern);
char *DirectoryPart(char *out, const char *path);    // out: 260 bytes
const char *FilePart(const char *path);
char *ShortExtension(char *out, const char *path);   // out: at least 4 bytes
char *ShortBaseName(char *out, const char *path);    // out: at least 9 bytes
void StripTrailingBackslash(char *path);
// Joins the parts (ended by a null) into out (260 bytes), or into a new
// block the caller frees with FreeBlock when out is null. A result that
// would not fit in 260 bytes is refused: out becomes empty and the result
// is null, so that a cut path never names a different file.
char *JoinPath(char *out, ...);
int CreateDirectoryChain(const char *path);
int FileExists(const char *path);
int PathExists(const char *path);
int IsValidPath(const char *path);
int IsDriveRoot(const char *path);   // "C:\" and nothing more
int MovePath(const char *from, const char *to);
int WriteWithRetry(HANDLE file, const void *buffer, uint32_t count);
int AskMoreDiskSpace();
char CurrentDriveLetter();
const char *DriveCurrentDirectory(char letter);
int ChangeDirectory(const char *path);
int ChangeDrive(char letter);
// Bounded copy: always terminates; returns 0 when the text had to be cut.
int CopyText(char *out, size_t size, const char *text);
// True when the long file name `name` matches `pattern` (* any run of
// characters, ? one character, case ignored; "X.*" also matches "X").
// The system's own search also matches the short 8.3 alias, so "*.ZOV"
// finds "x.zovx" there; callers that act on a match check it here.
int MatchesWildcard(const char *name, const char *pattern);
// True when the two names are the same file name to the system: case is
// ignored, a double-byte character only equals the same two bytes.
int EqualNames(const char *a, const char *b);

// Paths written into lines that another program splits at blanks. Both
// return 0 (and leave `out` empty) when the result would not fit `size`.
// A Win32 command line: the path in double quotes, so that the program
// (and the C runtime of the program) takes it whole.
int QuotePath(char *out, size_t size, const char *path);
// A line read by COMMAND.COM (restsys.bat, its RunOnce command) or by
// win.ini run=: `path` followed by `tail`, unchanged when that has no
// blank; else the short (8.3) form of `path` followed by `tail`; quoted
// only when no blank-free short form exists.
int DosLinePath(char *out, size_t size, const char *path, const char *tail);
