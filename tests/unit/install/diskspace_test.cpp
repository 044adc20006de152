// The space estimate: cluster rounding, the merge database counted twice,
// the credit of files that will be overwritten, and sums beyond 4 GiB.
#include "install_fixture.h"

#include <gtest/gtest.h>

using namespace install_testing;

TEST(RoundToCluster, OneClusterMoreOnExactMultiples)
{
    struct Row { uint64_t size; uint32_t cluster; uint64_t rounded; } rows[] = {
        {0, 8192, 8192},       {1, 8192, 8192},       {8191, 8192, 8192},
        {8192, 8192, 16384},   {2808, 8192, 8192},    {3000, 512, 3072},
        {0xFFFFFFFFull, 32768, 0x100000000ull},       // no wrap at 4 GiB
    };
    for (const Row &row : rows)
        EXPECT_EQ(RoundToCluster(row.size, row.cluster), row.rounded) << row.size;
}

TEST(PackageSpaceNeeded, SumsFromTheSkipIndex)
{
    InstallFixture f;
    f.Package({{"dunzip32.dll", "", 100000},
               {"a.txt", "", 1},
               {"b.txt", "", 8191},
               {"c.txt", "", 8192},
               {"idb\\merge.db", "", 2808}});
    // 100000 -> 106496; the merge database's cluster counts twice.
    EXPECT_EQ(PackageSpaceNeeded(8192), 106496u + 8192 + 8192 + 16384 + 2 * 8192);
    skip_first = 1;
    EXPECT_EQ(PackageSpaceNeeded(8192), 8192u + 8192 + 16384 + 2 * 8192);
    merge_total_a = 2808;
    merge_total_b = 1;
    extra_space_kb = 3;
    EXPECT_EQ(PackageSpaceNeeded(8192), 8192u + 8192 + 16384 + 2 * 8192 - 2809 + 3072);
}

TEST(PackageSpaceNeeded, BeyondFourGigabytes)
{
    InstallFixture f;
    f.Package({{"a", "", 0xF0000000u}, {"b", "", 0xF0000000u}, {"c", "", 0xF0000000u}});
    EXPECT_EQ(PackageSpaceNeeded(32768), 3ull * (0xF0000000ull + 32768));
}

TEST(ReplacedFilesCredit, SmallerOfExistingAndIncoming)
{
    InstallFixture f;
    f.Package({{"small.dat", "", 20000},
               {"big.dat", "", 3000},
               {"idb\\main.idx", "", 50000},
               {"absent.dat", "", 50000}});
    WriteWholeFile(f.client / "small.dat", std::string(3000, 'x'));
    WriteWholeFile(f.client / "big.dat", std::string(20000, 'x'));
    CreateDirectoryA((f.client / "idb").c_str(), nullptr);
    WriteWholeFile(f.client / "idb\\main.idx", std::string(50000, 'x'));
    EXPECT_EQ(ReplacedFilesCredit(8192, f.client.path()), 8192u + 8192);
    TempDir empty;
    EXPECT_EQ(ReplacedFilesCredit(8192, empty.path()), 0u);
}

TEST(CheckDiskSpace, EstimateLoggedAndCompared)
{
    InstallFixture f;
    int drive = (f.client.path()[0] & ~0x20) - 'A';
    f.Package({{"a.dat", "", 100000}});
    uint64_t needed = 1;
    EXPECT_EQ(CheckDiskSpace(drive, f.client.path(), &needed), 1);
    EXPECT_GT(needed, 100000u);
    std::string log = f.Log();
    EXPECT_NE(log.find("cluster size = "), std::string::npos);
    EXPECT_NE(log.find("Space needed = "), std::string::npos);
    EXPECT_NE(log.find(", existing savings = 0\r\n"), std::string::npos);
    EXPECT_NE(log.find("It'll fit\r\n"), std::string::npos);

    // Something that cannot fit on any drive.
    f.Package({{"a", "", 0xFFFFFFFFu}, {"b", "", 0xFFFFFFFFu}, {"c", "", 0xFFFFFFFFu}});
    EXPECT_EQ(CheckDiskSpace(drive, f.client.path(), &needed), 0);
    EXPECT_GT(needed, 0xFFFFFFFFull);
    EXPECT_NE(f.Log().find("Won't fit\r\n"), std::string::npos);

    // A merge list adds the merge's working room.
    f.Package({{"a.dat", "", 100}});
    uint64_t without = 0, with = 0;
    CheckDiskSpace(drive, f.client.path(), &without);
    merge_list_a = Names({"idb\\merge.db"});
    CheckDiskSpace(drive, f.client.path(), &with);
    EXPECT_EQ(with - without, 5242880u);
}

TEST(CheckDiskSpace, DriveThatDoesNotExist)
{
    InstallFixture f;
    f.Package({{"a.dat", "", 1}});
    uint64_t needed = 99;
    // Q: is not a drive of the test machine.
    EXPECT_EQ(CheckDiskSpace('Q' - 'A', f.client.path(), &needed), 0);
    EXPECT_EQ(needed, 0u);
    EXPECT_NE(f.Log().find("Q:\\ not writable\r\n"), std::string::npos);
}
