// DOSGAME.PIF: the fixed image with the game's path and checksum.
#include "install_fixture.h"

#include <gtest/gtest.h>

using namespace install_testing;

namespace {
uint8_t SumOfBasicSection(const uint8_t *pif)
{
    uint8_t sum = 0;
    for (int i = 0x002; i <= 0x170; i++)
        sum = (uint8_t)(sum + pif[i]);
    return sum;
}
}  // namespace

TEST(GamePif, ImageForAClientDirectory)
{
    uint8_t pif[GAME_PIF_SIZE + 1];
    pif[GAME_PIF_SIZE] = 0xA5;   // canary
    ASSERT_EQ(BuildGamePif(pif, "C:\\ZOV\\DOSGAME.EXE"), 1);
    EXPECT_EQ(pif[GAME_PIF_SIZE], 0xA5);
    EXPECT_EQ(pif[1], SumOfBasicSection(pif));
    EXPECT_EQ(std::string((char *)pif + 0x24, 19), std::string("C:\\ZOV\\DOSGAME.EXE\0", 19));
    EXPECT_EQ(std::string((char *)pif + 0x24 + 19, 0x63 - 0x24 - 19), std::string(0x63 - 0x24 - 19, ' '));
    EXPECT_EQ(std::string((char *)pif + 2, 30), "DOS Game" + std::string(22, ' '));
    // Fixed values from the basic section and the headings.
    struct Byte { int at; uint8_t value; } bytes[] = {
        {0x000, 0x00}, {0x020, 128}, {0x022, 128}, {0x063, 0x10}, {0x065, 0x00}, {0x066, ' '},
        {0x0A5, 0}, {0x0AA, 0}, {0x0AB, ' '}, {0x0E5, 0x7F}, {0x0E6, 1}, {0x0E8, 0xFF},
        {0x0E9, 25}, {0x0EA, 80}, {0x0ED, 7}, {0x16F, 0xE0}, {0x170, 0x60},
        {0x171, 'M'}, {0x180, 0x00}, {0x185, 0x71}, {0x186, 0x01}, {0x187 - 6, 0x87}, {0x187 - 5, 0x01},
        {0x19D + 0x04, 0xE8}, {0x19D + 0x05, 0x03}, {0x19D + 0x10, 0x0C}, {0x19D + 0x11, 0x20},
        {0x19D + 0x12, 0x02}, {0x19D + 0x14, 0xC9}, {0x19D + 0x29, 0}, {0x19D + 0x2A, ' '},
        {0x205 + 16, 0xFF}, {0x205 + 17, 0xFF}, {0x205 + 18, 0x1B}, {0x205 + 19, 0x02},
        {0x205 + 20, 0x06}, {0x220, 0x00},
    };
    for (const Byte &b : bytes)
        EXPECT_EQ(pif[b.at], b.value) << std::hex << b.at;
    EXPECT_EQ(std::string((char *)pif + 0x187, 16), std::string("WINDOWS 386 3.0\0", 16));
}

TEST(GamePif, PathLongerThanTheFieldIsRefused)
{
    uint8_t pif[GAME_PIF_SIZE];
    std::string fits = "C:\\" + std::string(47, 'D') + "\\DOSGAME.EXE";   // 62 characters
    ASSERT_EQ(fits.size(), 62u);
    EXPECT_EQ(BuildGamePif(pif, fits.c_str()), 1);
    EXPECT_EQ(pif[0x24 + 62], 0);
    EXPECT_EQ(BuildGamePif(pif, ("C:\\X" + fits.substr(2)).c_str()), 0);
}

TEST(GamePif, WrittenIntoTheWindowsDirectory)
{
    InstallFixture f;
    WriteWholeFile(f.windows / "DOSGAME.PIF", "an older file");
    EXPECT_EQ(WriteGamePif(), 1);
    std::string pif = ReadWholeFile(f.windows / "DOSGAME.PIF");
    ASSERT_EQ(pif.size(), 545u);
    std::string program = f.client / "DOSGAME.EXE";
    EXPECT_EQ(pif.substr(0x24, program.size() + 1), program + '\0');
    EXPECT_NE(f.Log().find("Created " + f.windows / "DOSGAME.PIF"), std::string::npos);
}
