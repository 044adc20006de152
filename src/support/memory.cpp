// Memory blocks: zero-filled, counted, and never null. When the system
// refuses, the user is asked to free memory; giving up ends the process.
#include "support/support.h"
#include "ui/ui.h"
#include "ui/resources/resource.h"

#include <string.h>

static uint16_t live_blocks;
static uint16_t peak_blocks;

int AskMoreMemory()
{
    return AskRetryCancel(LoadMessage(1, IDS_NO_MEMORY));
}

void *AllocBlock(size_t size)
{
    for (;;) {
        HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size ? size : 1);
        void *p = handle ? GlobalLock(handle) : nullptr;
        if (p) {
            live_blocks++;
            if (live_blocks > peak_blocks)
                peak_blocks = live_blocks;
            // Zeroed again: the program relies on it even where the system
            // hands back reused memory.
            memset(p, 0, size);
            return p;
        }
        if (handle)
            GlobalFree(handle);
        if (!AskMoreMemory())
            FatalAppExitA(0, LoadShortString(IDS_CANNOT_CONTINUE));
    }
}

int FreeBlock(void *block)
{
    HGLOBAL handle = GlobalHandle(block);
    GlobalUnlock(handle);
    GlobalFree(handle);
    live_blocks--;
    return 1;
}

uint16_t PeakBlockCount() { return peak_blocks; }
uint16_t LiveBlockCount() { return live_blocks; }
