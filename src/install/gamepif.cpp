// DOSGAME.PIF: the program information file Windows needs to run the DOS
// game in the client's directory. A fixed 545-byte image with the game's
// full path in its program-path field and the checksum over the basic
// section recomputed.
#include "install/install.h"

#include <string.h>
#include "setup/setup.h"
#include "support/support.h"
#include "ui/ui.h"

namespace {

enum {
    PIF_CHECKSUM = 0x001,
    PIF_TITLE = 0x002,
    PIF_PROGRAM = 0x024,
    PIF_PROGRAM_FIELD = 63,          // 62 characters and the NUL
    PIF_BASIC_END = 0x171,           // checksum covers 0x002 up to here
    PIF_386_DATA = 0x19D,
};

// Bounds-checked little-endian writer over the fixed image.
struct PifWriter {
    uint8_t *bytes;
    void Byte(size_t at, uint8_t v) {
        if (at < GAME_PIF_SIZE)
            bytes[at] = v;
    }
    void Word(size_t at, uint16_t v) {
        Byte(at, (uint8_t)v);
        Byte(at + 1, (uint8_t)(v >> 8));
    }
    void Fill(size_t at, size_t count, uint8_t v) {
        for (size_t i = 0; i < count; i++)
            Byte(at + i, v);
    }
    void Text(size_t at, const char *text) {
        for (size_t i = 0; text[i]; i++)
            Byte(at + i, (uint8_t)text[i]);
    }
    void Heading(size_t at, const char *name, uint16_t next, uint16_t data, uint16_t length) {
        Fill(at, 16, 0);
        Text(at, name);
        Word(at + 16, next);
        Word(at + 18, data);
        Word(at + 20, length);
    }
};

void FillTemplate(uint8_t *out)
{
    PifWriter w{out};
    w.Fill(0, GAME_PIF_SIZE, 0);
    // Basic section.
    w.Fill(PIF_TITLE, 30, ' ');
    w.Text(PIF_TITLE, "DOS Game");
    w.Word(0x020, 128);
    w.Word(0x022, 128);
    w.Fill(PIF_PROGRAM, PIF_PROGRAM_FIELD, ' ');
    w.Byte(0x063, 0x10);
    w.Fill(0x066, 63, ' ');          // start-up directory: empty
    w.Fill(0x0AB, 58, ' ');          // parameters: six NULs, then spaces
    w.Byte(0x0E5, 0x7F);
    w.Byte(0x0E6, 1);
    w.Byte(0x0E8, 0xFF);
    w.Byte(0x0E9, 25);
    w.Byte(0x0EA, 80);
    w.Word(0x0ED, 7);
    w.Word(0x16F, 0x60E0);
    // Section headings.
    w.Heading(0x171, "MICROSOFT PIFEX", 0x0187, 0x0000, 0x0171);
    w.Heading(0x187, "WINDOWS 386 3.0", 0x0205, 0x019D, 0x0068);
    w.Heading(0x205, "WINDOWS 286 3.0", 0xFFFF, 0x021B, 0x0006);
    // WINDOWS 386 3.0 data.
    size_t d = PIF_386_DATA;
    w.Word(d + 0x00, 0xFFFF);
    w.Word(d + 0x02, 0xFFFF);
    w.Word(d + 0x04, 1000);
    w.Word(d + 0x06, 50);
    w.Word(d + 0x08, 1024);
    w.Word(d + 0x0C, 1024);
    w.Word(d + 0x10, 0x200C);        // flags 0x0002200C
    w.Word(d + 0x12, 0x0002);
    w.Word(d + 0x14, 0x00C9);
    w.Fill(d + 0x2A, 62, ' ');       // parameters: two NULs, then spaces
    // WINDOWS 286 3.0 data: six zero bytes, already there.
}

uint8_t Checksum(const uint8_t *image)
{
    uint8_t sum = 0;
    for (size_t i = PIF_TITLE; i < PIF_BASIC_END; i++)
        sum = (uint8_t)(sum + image[i]);
    return sum;
}

}  // namespace

int BuildGamePif(uint8_t *out, const char *program_path)
{
    FillTemplate(out);
    size_t len = strlen(program_path);
    // A path cut to fit would name another program: refuse it instead.
    if (len + 1 > PIF_PROGRAM_FIELD)
        return 0;
    memcpy(out + PIF_PROGRAM, program_path, len + 1);
    out[PIF_CHECKSUM] = Checksum(out);
    return 1;
}

int WriteGamePif()
{
    char program[CLIENT_DIR_BUF];
    ClientPath(program, LoadShortString(IDS_GAME_MEMBER));
    uint8_t image[GAME_PIF_SIZE];
    if (!program[0] || !BuildGamePif(image, program)) {
        LogMessage("Game path too long for PIF: %s", program);
        return 0;
    }
    char path[PATH_BUF];
    if (!JoinPath(path, windows_dir, LoadShortString(IDS_GAME_PIF), nullptr))
        return 0;
    HANDLE file = JournalReplace(path)
        ? CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      nullptr)
        : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
        LogMessage("Couldn't create game PIF");
        return 0;
    }
    if (!WriteWithRetry(file, image, sizeof image)) {
        CloseHandle(file);
        return 0;
    }
    if (!CloseHandle(file)) {
        LogMessage("Couldn't close game PIF");
        return 0;
    }
    LogMessage("Created %s", path);
    return 1;
}
