// Message boxes and the string-table loaders, answered by a user thread.
#include "acting.h"
#include "ui/ui.h"

#include <gtest/gtest.h>
#include <string.h>
#include <string>

using namespace ui_testing;

namespace {

const char kFatal[] =
    "An error (#17) has occurred, and Setup is unable to continue.\n\nThis problem could be caused by a "
    "corrupted copy of the Setup program or by a bad disk.  It might be helpful to reset your system and "
    "try again.  If the problem persists, please contact ZOV Technical Support (555) 555-0199 for "
    "assistance.";

TEST(LoadMessage, JoinedEntriesAreOneFormatForTheErrorBox)
{
    const char *format = LoadMessage(2, IDS_FATAL_ERROR, IDS_FATAL_ERROR_HELP);
    EXPECT_EQ(strncmp(format, "An error (#%u) has occurred", 27), 0) << format;
    Actor user({{BOX_TEXT, IDOK}});
    EXPECT_EQ(ShowErrorBox(format, 17u), IDOK);
    const Seen &box = user.Finish().at(0);
    ASSERT_TRUE(box.found);
    EXPECT_EQ(box.texts.at(BOX_TEXT), kFatal);
    EXPECT_EQ(box.caption, "Setup");
    EXPECT_EQ(box.owner, frame_window);
}

TEST(LoadMessage, EdgeCases)
{
    EXPECT_STREQ(LoadMessage(1, IDS_UNINSTALLER_NAME), "");           // not in the table
    EXPECT_STREQ(LoadMessage(3, IDS_PRODUCT, IDS_UNINSTALLER_NAME, IDS_CAPTION), "ZOVSetup");
    // A count of 0 or a first id of 0 leaves the previous text in place.
    LoadMessage(1, IDS_CAPTION);
    EXPECT_STREQ(LoadMessage(0), "Setup");
    EXPECT_STREQ(LoadMessage(2, 0, IDS_PRODUCT), "Setup");
    // Joined texts stop at the 512-byte buffer.
    std::string hint = LoadMessage(1, IDS_FREE_SPACE_HINT);
    ASSERT_GT(hint.size(), 128u);
    std::string joined = LoadMessage(4, IDS_FREE_SPACE_HINT, IDS_FREE_SPACE_HINT, IDS_FREE_SPACE_HINT,
                                     IDS_FREE_SPACE_HINT);
    EXPECT_EQ(joined.size(), 511u);
    EXPECT_EQ(joined, (hint + hint + hint + hint).substr(0, 511));
}

TEST(LoadShortString, FitsFiftyBytes)
{
    EXPECT_STREQ(LoadShortString(IDS_CAPTION), "Setup");
    EXPECT_EQ(std::string(LoadShortString(IDS_FREE_SPACE_HINT)),
              std::string(LoadMessage(1, IDS_FREE_SPACE_HINT)).substr(0, 49));
    EXPECT_STREQ(LoadShortString(IDS_UNINSTALLER_NAME), "");
}

enum Kind { RETRY_CANCEL, YES_NO, ERROR_BOX };

struct BoxCase {
    Kind kind;
    int press;
    int result;
    int other_button;    // the box's second button, or 0
};

TEST(MessageBoxes, ResultFollowsTheButton)
{
    const BoxCase cases[] = {
        {RETRY_CANCEL, IDRETRY, 1, IDCANCEL},
        {RETRY_CANCEL, IDCANCEL, 0, IDRETRY},
        {YES_NO, IDYES, 1, IDNO},
        {YES_NO, IDNO, 0, IDYES},
        {ERROR_BOX, IDOK, IDOK, 0},
    };
    for (const BoxCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " press " << c.press);
        Actor user({{c.press, c.press}});
        int result = c.kind == RETRY_CANCEL ? AskRetryCancel("Drive %c: is full", 'D')
                     : c.kind == YES_NO     ? AskYesNo("Install %d add-ons?", 3)
                                            : ShowErrorBox("Failed to create dialog %d", 224);
        EXPECT_EQ(result, c.result);
        const Seen &box = user.Finish().at(0);
        ASSERT_TRUE(box.found);
        EXPECT_EQ(box.caption, "Setup");
        if (c.other_button) {
            EXPECT_EQ(box.texts.count(c.other_button), 1u);
        }
        const char *text = c.kind == RETRY_CANCEL ? "Drive D: is full"
                           : c.kind == YES_NO     ? "Install 3 add-ons?"
                                                  : "Failed to create dialog 224";
        EXPECT_EQ(box.texts.at(BOX_TEXT), text);
    }
}

TEST(MessageBoxes, ProgramTextsTakeTheirValues)
{
    Actor user({{BOX_TEXT, IDCANCEL}, {BOX_TEXT, IDCANCEL}});
    AskRetryCancel(LoadMessage(1, IDS_DB_DISK_FULL), 'E');
    AskRetryCancel(LoadMessage(3, IDS_NEED_SPACE, IDS_FREE_SPACE_HINT, IDS_CANCEL_EXITS), 123456789ul);
    const std::vector<Seen> &seen = user.Finish();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].texts.at(BOX_TEXT).find("files from drive E: and then"), std::string::npos);
    const std::string &space = seen[1].texts.at(BOX_TEXT);
    EXPECT_EQ(space.find("There is not enough disk space to update ZOV.  At least 123456789 free bytes"), 0u);
    EXPECT_NE(space.find("required for this update.\n\nTo make more disk space"), std::string::npos);
    EXPECT_EQ(space.substr(space.size() - 35), "Selecting 'Cancel' will exit Setup.");
}

TEST(MessageBoxes, LongTextIsCutNotOverrun)
{
    std::string long_text(2000, 'x');
    Actor user({{BOX_TEXT, IDOK}});
    EXPECT_EQ(ShowErrorBox("%s", long_text.c_str()), IDOK);
    const Seen &box = user.Finish().at(0);
    ASSERT_TRUE(box.found);
    EXPECT_EQ(box.texts.at(BOX_TEXT), long_text.substr(0, 511));
}

}  // namespace
