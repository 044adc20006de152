// The client's entry in win.ini run=: registered before Windows restarts
// (at the end of the run, and when Windows itself asks to shut down) so
// that the client starts again with Windows.
#include "setup/setup.h"

#include "package/package.h"
#include "support/support.h"

#include <stdio.h>
#include <string.h>

void AddClientToRunLine()
{
    if (!launch_client)
        return;
    // run= lists programs separated by blanks and knows no quotes: a client
    // in a directory with blanks is named by its short (8.3) path.
    char dir[CLIENT_DIR_BUF];
    CopyText(dir, sizeof dir, client_dir);
    StripTrailingBackslash(dir);
    char command[PATH_BUF + 16];
    if (!DosLinePath(command, sizeof command, dir, "\\zov.exe"))
        return;
    char value[RUN_VALUE_BUF];
    GetProfileStringA("Windows", "run", "", value, sizeof value);
    size_t command_len = strlen(command);
    for (const char *p = value; *p && strlen(p) >= command_len; p = CharNextA(p)) {
        if (CompareStringA(LOCALE_SYSTEM_DEFAULT, NORM_IGNORECASE, p, (int)command_len,
                           command, (int)command_len) == CSTR_EQUAL)
            return;
    }
    // A value that cannot take one more program is left as it is rather
    // than cut: a cut run= line would start a wrong program.
    size_t len = strlen(value);
    if (len + 1 + command_len >= sizeof value) {
        LogMessage("run= line full; client not added");
        return;
    }
    value[len] = ' ';
    memcpy(value + len + 1, command, command_len + 1);
    WriteProfileStringA("Windows", "run", value);
    WriteProfileStringA("DIZO", "ClearRun", "Yes");
}
