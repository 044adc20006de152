// The run journal: every change it announced is put back by a rollback,
// kept by a commit, and a journal that a live run holds is left alone.
#include "install_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace install_testing;
using testing_support::Listing;

namespace {

// a.txt replaced, c.txt created, b.txt renamed to d.txt; a journal held by
// this run is not taken for an interrupted one.
void ChangeThree(InstallFixture &f)
{
    WriteWholeFile(f.client / "a.txt", "old a");
    WriteWholeFile(f.client / "b.txt", "old b");
    ASSERT_EQ(BeginRunJournal(), 1);
    ASSERT_EQ(JournalReplace((f.client / "a.txt").c_str()), 1);
    WriteWholeFile(f.client / "a.txt", "new a");
    ASSERT_EQ(JournalReplace((f.client / "c.txt").c_str()), 1);
    WriteWholeFile(f.client / "c.txt", "new c");
    ASSERT_EQ(JournalRename((f.client / "b.txt").c_str(), (f.client / "d.txt").c_str()), 1);
    EXPECT_TRUE(PathExists((f.windows / "ZOVUNDO.JNL").c_str()));
    EXPECT_EQ(RecoverInterruptedUpdate(0), 1);
    EXPECT_TRUE(PathExists((f.windows / "ZOVUNDO.JNL").c_str()));
    EXPECT_EQ(ReadWholeFile(f.client / "a.txt"), "new a");
}

int RecoveryRegistered()
{
    HKEY key;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                    &key) != ERROR_SUCCESS)
        return 0;
    int found = RegQueryValueExA(key, "ZOVUndo", nullptr, nullptr, nullptr, nullptr) ==
                ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

}  // namespace

TEST(RunJournal, RollbackPutsBackEveryChange)
{
    InstallFixture f;
    ChangeThree(f);
    RollBackRun();
    EXPECT_EQ(ReadWholeFile(f.client / "a.txt"), "old a");
    EXPECT_EQ(ReadWholeFile(f.client / "b.txt"), "old b");
    std::vector<std::string> left = Listing(f.client.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_FALSE(PathExists((f.windows / "ZOVUNDO.JNL").c_str()));
    EXPECT_NE(f.Log().find("Restored " + (f.client / "a.txt")), std::string::npos);
    EXPECT_EQ(update_committed, 0u);
}

TEST(RunJournal, CommitKeepsTheNewFilesOnly)
{
    InstallFixture f;
    ChangeThree(f);
    EXPECT_EQ(CommitRun(), 1);
    EXPECT_EQ(update_committed, 1u);
    EXPECT_EQ(ReadWholeFile(f.client / "a.txt"), "new a");
    std::vector<std::string> left = Listing(f.client.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "c.txt", "d.txt"}));
    EXPECT_FALSE(PathExists((f.windows / "ZOVUNDO.JNL").c_str()));
    // Nothing is left for a later start.
    EXPECT_EQ(RecoverInterruptedUpdate(0), 1);
    EXPECT_FALSE(RecoveryRegistered());
}

// The new a.txt held open by another program: the old one cannot be put
// back. The rest is undone, the failure reported, and the journal and the
// recovery entry stay; once the file is free, the next start undoes what
// is left, and the steps already undone (the rename, the created file)
// are not done twice.
TEST(RunJournal, RollbackThatCannotFinishIsLeftToTheNextStart)
{
    InstallFixture f;
    ChangeThree(f);
    std::string a = (f.client / "a.txt");
    HANDLE held = CreateFileA(a.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RollBackRun();
    EXPECT_EQ(setup_error, ERR_UNDO_INCOMPLETE);
    EXPECT_NE(f.Log().find("Couldn't restore " + a), std::string::npos);
    EXPECT_EQ(ReadWholeFile(f.client / "b.txt"), "old b");
    EXPECT_FALSE(PathExists((f.client / "c.txt").c_str()));
    EXPECT_TRUE(PathExists((f.windows / "ZOVUNDO.JNL").c_str()));
    EXPECT_TRUE(RecoveryRegistered());
    // Still held: a later start fails the same way and keeps everything.
    EXPECT_EQ(RecoverInterruptedUpdate(0), 0);
    EXPECT_TRUE(PathExists((f.windows / "ZOVUNDO.JNL").c_str()));
    CloseHandle(held);

    // A file the user put at b.txt's new name meanwhile is not taken for
    // the renamed one.
    WriteWholeFile(f.client / "d.txt", "the user's d");
    EXPECT_EQ(RecoverInterruptedUpdate(0), 1);
    EXPECT_EQ(ReadWholeFile(f.client / "a.txt"), "old a");
    EXPECT_EQ(ReadWholeFile(f.client / "b.txt"), "old b");
    EXPECT_EQ(ReadWholeFile(f.client / "d.txt"), "the user's d");
    std::vector<std::string> left = Listing(f.client.path());
    left.erase(std::remove(left.begin(), left.end(), "update.log"), left.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt", "d.txt"}));
    EXPECT_FALSE(PathExists((f.windows / "ZOVUNDO.JNL").c_str()));
    EXPECT_FALSE(RecoveryRegistered());
}
