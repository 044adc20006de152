// Memory blocks: zero-filled, counted, and never null. When the system
// refuses, the user is asked to free memory; giving up ends the process.
#include "support/support.h"
#include "ui/ui.h"
#include "ui/resources/resource.h"

static uint16_t live_blocks;
static uint16_t peak_blocks;

int AskMoreMemory()
{
    return AskRetryCancel(LoadMessage(1, IDS_NO_MEMORY));
}

void *AllocBlock(size_t size)
{
    for (;;) {
        // The system zero-fills the block; a second pass would touch every
        // page of a large index before it is used (most of a merge's
        // memory time went there).
        HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size ? size : 1);
        void *p = handle ? GlobalLock(handle) : nullptr;
        if (p) {
            live_blocks++;
            if (live_blocks > peak_blocks)
                peak_blocks = live_blocks;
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
