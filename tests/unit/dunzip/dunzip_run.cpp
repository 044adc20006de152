// dunzip_run ARCHIVE DIRECTORY: loads dunzip32.dll from beside itself,
// expands ARCHIVE into DIRECTORY and exits with the library's result code
// (also printed). Lets scenarios drive the library on a machine's drives.
#include <windows.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint32_t(WINAPI *DunzipFn)(void *);

static void Put32(uint8_t *record, int offset, uint32_t value) {
    for (int i = 0; i < 4; i++)
        record[offset + i] = (uint8_t)(value >> (8 * i));
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: dunzip_run ARCHIVE DIRECTORY\n");
        return 255;
    }
    char lib_path[MAX_PATH];
    GetModuleFileNameA(NULL, lib_path, sizeof lib_path);
    strcpy(strrchr(lib_path, '\\') + 1, "dunzip32.dll");
    HMODULE lib = LoadLibraryA(lib_path);
    DunzipFn entry = lib ? (DunzipFn)GetProcAddress(lib, "dunzip") : NULL;
    if (!entry) {
        fprintf(stderr, "cannot load %s\n", lib_path);
        return 254;
    }
    uint8_t record[142] = {};
    Put32(record, 0, 142);
    Put32(record, 4, 8);
    Put32(record, 8, (uint32_t)(uintptr_t)argv[1]);
    Put32(record, 24, (uint32_t)(uintptr_t)argv[2]);
    uint32_t r = entry(record);
    printf("%u\n", (unsigned)r);
    return (int)r;
}
