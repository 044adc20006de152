// The resources of the built UPDATE.EXE, read back from the file: every
// message text and every dialog template as the user must see them, the
// title bitmap and the icon. The expected texts are written out here by
// hand, not taken from the resource script.
#include "ui/resources/resource.h"

#include <windows.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace {

const char kPhone[] = "(555) 555-0199";

// UPDATE.EXE beside the test program's folder: BUILD/win32/UPDATE.EXE.
class Image : public ::testing::Test {
protected:
    static HMODULE module;
    static void SetUpTestSuite()
    {
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, sizeof path);
        *strrchr(path, '\\') = '\0';
        *strrchr(path, '\\') = '\0';
        strcat(path, "\\win32\\UPDATE.EXE");
        module = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite() { FreeLibrary(module); }
    void SetUp() override { ASSERT_TRUE(module) << "UPDATE.EXE not found beside the tests"; }

    static std::string Bytes(LPCSTR type, int id)
    {
        HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), type);
        if (!found)
            return std::string();
        const char *data = (const char *)LockResource(LoadResource(module, found));
        return std::string(data, SizeofResource(module, found));
    }
};
HMODULE Image::module;

TEST_F(Image, EveryMessageText)
{
    const struct {
        UINT id;
        std::string text;
    } messages[] = {
        {34001, "Please exit ZOV before running the Setup program."},
        {34002, "An error (#%u) has occurred, and Setup is unable to continue.\n\nThis problem could be caused "
                "by a corrupted copy of the Setup program or by a bad disk.  "},
        {34003, std::string("It might be helpful to reset your system and try again.  If the problem persists, "
                            "please contact ZOV Technical Support ") + kPhone + " for assistance."},
        {34004, "Setup needs to install a new version of a system file that is currently in use.\n\nPlease "
                "close any open applications, then select 'Retry' below to continue."},
        {34006, "Are you sure you want to cancel the install?"},
        {34007, "DIZO.EXE"},
        {34008, "DOSGAME.EXE"},
        {34010, "This version of ZOV must be installed on\nthe Windows 95 operating system or higher."},
        {34011, "This version of ZOV will only run under\nthe Windows 95 operating system."},
        {34013, "You must first install Microsoft Internet Explorer 3.0 before installing this version of ZOV."},
        {34014, "Microsoft Internet Explorer failed to install correctly."},
        {34015, "The World Wide Web browser will be unavailable.\n"},
        {34016, "Do you want to try to install Microsoft Internet Explorer again?"},
        {34019, "It is very important for Windows to be restarted now.  ZOV may not function correctly unless "
                "you restart now.  Would you like to restart Windows now?"},
        {34021, "Would you like to have some Plugins and ActiveX modules installed to enhance your ZOV "
                "experience?"},
        {34050, "Setup needs more disk space.\n\nPlease make more space available and select 'Retry' below."},
        {34080, "DOSGAME.PIF"},
        {34200, "There isn't enough memory available to continue.\n\nClose one or more applications and select "
                "'Retry' below."},
        {34202, "Setup cannot continue."},
        {34300, "Too many simultaneous dialogs"},
        {34301, "Failed MPI for dialog %d"},
        {34302, "Failed to create dialog %d"},
        {34303, "No such dialog open"},
        {34304, "Setup"},
        {34305, "A newer version of OLE is need to create a shortcut."},
        {34306, "ZOV"},
        {34308, "Please insert %s of the install and click OK to continue installation."},
        {34400, "There is not enough disk space to continue!\n\nPlease delete one or more files from drive %c: "
                "and then select Retry to continue."},
        {34702, "Selecting 'Cancel' will exit Setup."},
        {34706, "You've entered a directory name that is not valid.\n\nPlease check your typing and try again."},
        {34716, "To make more disk space available, switch to the Windows Explorer to delete any unnecessary "
                "files on your hard disk.  Then, return to Setup and select 'Try Again'."},
        {34800, "There isn't enough room on the drive you specified to update ZOV.\n\nPlease make more space "
                "available to continue."},
        {34801, "There is not enough disk space to update ZOV.  At least %lu free bytes are required for this "
                "update.\n\n"},
        {34802, "This is not the first disk of the setup program.\nPlease insert Disk 1 and run SETUP.EXE"},
    };
    for (const auto &m : messages) {
        char text[1024];
        memset(text, 0, sizeof text);
        int n = LoadStringA(module, m.id, text, sizeof text);
        EXPECT_EQ(std::string(text, n > 0 ? n : 0), m.text) << m.id;
    }
    // Entries the code asks for that the table does not hold.
    for (UINT id : {34000u, 34912u}) {
        char text[16] = "sentinel";
        EXPECT_EQ(LoadStringA(module, id, text, sizeof text), 0) << id;
    }
}

// A bounds-checked reader of a dialog template (DLGTEMPLATE form).
class TemplateReader {
public:
    explicit TemplateReader(const std::string &bytes) : b_(bytes) {}
    bool ok() const { return ok_; }
    uint16_t Word()
    {
        if (pos_ + 2 > b_.size()) {
            ok_ = false;
            return 0;
        }
        uint16_t v = (uint8_t)b_[pos_] | (uint8_t)b_[pos_ + 1] << 8;
        pos_ += 2;
        return v;
    }
    uint32_t Dword()
    {
        uint32_t low = Word();
        return low | (uint32_t)Word() << 16;
    }
    // A NUL-terminated UTF-16 text (ASCII here) or an ordinal (0xFFFF, n).
    std::string TextOrOrdinal(int *ordinal = nullptr)
    {
        uint16_t first = Word();
        if (ordinal)
            *ordinal = -1;
        if (first == 0xFFFF) {
            int n = Word();
            if (ordinal)
                *ordinal = n;
            return std::string();
        }
        std::string text;
        for (uint16_t c = first; ok_ && c != 0; c = Word())
            text += c < 128 ? (char)c : '?';
        return text;
    }
    void AlignDword() { pos_ = (pos_ + 3) & ~(size_t)3; }

private:
    const std::string &b_;
    size_t pos_ = 0;
    bool ok_ = true;
};

struct Control {
    uint32_t style;
    int x, y, cx, cy, id;
    int class_atom;          // 0x80 button, 0x81 edit, 0x82 static; -1 named
    std::string class_name;
    std::string text;
    int text_ordinal;
};

struct Template {
    uint32_t style;
    int cx, cy;
    std::string caption;
    int point_size = 0;
    std::string font;
    std::vector<Control> controls;
};

bool ParseTemplate(const std::string &bytes, Template *t)
{
    TemplateReader r(bytes);
    t->style = r.Dword();
    r.Dword();                        // extended style
    int count = r.Word();
    r.Word();                         // x, y
    r.Word();
    t->cx = r.Word();
    t->cy = r.Word();
    r.TextOrOrdinal();                // menu
    r.TextOrOrdinal();                // class
    t->caption = r.TextOrOrdinal();
    if (t->style & DS_SETFONT) {
        t->point_size = r.Word();
        t->font = r.TextOrOrdinal();
    }
    for (int i = 0; i < count && r.ok(); i++) {
        r.AlignDword();
        Control c;
        c.style = r.Dword();
        r.Dword();
        c.x = (int16_t)r.Word();
        c.y = (int16_t)r.Word();
        c.cx = (int16_t)r.Word();
        c.cy = (int16_t)r.Word();
        c.id = r.Word();
        c.class_name = r.TextOrOrdinal(&c.class_atom);
        c.text = r.TextOrOrdinal(&c.text_ordinal);
        int extra = r.Word();
        for (int k = 0; k < extra / 2; k++)
            r.Word();
        t->controls.push_back(c);
    }
    return r.ok();
}

struct Button {
    int id;
    const char *label;
};

struct ExpectedDialog {
    int id;
    const char *caption;      // null: a caption-less progress dialog
    int cx, cy;
    std::vector<Button> buttons;
    std::vector<std::string> texts;     // fixed texts in reading order
    std::vector<int> filled;            // controls the code fills
};

std::string Phone(const char *before) { return std::string(before) + kPhone + "."; }

const char kRestartHow[] =
    "To restart Windows now, close any applications you're running and select 'Restart Now' below.  If you "
    "would prefer to restart Windows yourself, prior to using ZOV, select 'Restart Later' below.";
const char kUseIt[] = "To use ZOV, click on OK, then double-click on the ZOV symbol.";

TEST_F(Image, EveryDialogTemplate)
{
    const ExpectedDialog dialogs[] = {
        {200, nullptr, 248, 98, {},
         {"Please wait while ZOV is updated.  This process may take a few minutes.", "Current File:"},
         {IDC_TEXT, IDC_GAUGE}},
        {201, "Welcome", 223, 159, {{401, "&Update"}, {402, "&Review"}, {403, "&Exit"}},
         {"Click on this button to update ZOV.  ",
          "Click on this button to review (or change) the directories chosen by the setup program.",
          "Click on this button to exit the setup program.  No changes will be made to your computer."},
         {IDC_TEXT, IDC_RULE}},
        {202, nullptr, 247, 117, {{403, "Exit"}},
         {"Please wait while we locate your copy of ZOV.", "Checking in:",
          "This process may take several minutes.  No changes are being made to your computer at this time."},
         {IDC_DIRECTORY}},
        {205, "Setup", 200, 117, {{407, "Resume"}, {403, "Exit"}},
         {"You've asked to exit the setup program.",
          "ZOV has not been updated and no changes have been made to your computer.",
          Phone("If you need assistance, ZOV Technical Support at "),
          "Click on \"Resume\" to return to the setup process.  Click on \"Exit\" to exit the update program "
          "now."},
         {}},
        {208, "Review", 229, 150, {{408, "&Install"}, {409, "&Restore"}, {406, "Cancel"}},
         {"Where your current copy of ZOV is located.",
          "The copy of ZOV found in this directory on your hard disk will be updated.",
          "If you would like to update a different copy of ZOV, enter the full path of that copy below.",
          "Directory:"},
         {IDC_DIRECTORY}},
        {210, nullptr, 248, 71, {},
         {"Please wait while we update your ZOV database.", "This process may take a short while."},
         {IDC_GAUGE}},
        {212, "Setup", 200, 110, {{408, "OK"}},
         {"You've asked to stop the setup process.",
          "The setup process is not complete.  You will have to restart the setup program to complete the "
          "update of ZOV.",
          Phone("If you need assistance, contact ZOV Technical Support at ")},
         {}},
        {213, "Setup", 167, 91, {{408, "OK"}}, {"ZOV has been updated!", kUseIt}, {}},
        {215, "Setup", 229, 150, {{408, "&Continue"}, {406, "&Exit"}},
         {"Setup searched your hard drive for a copy of ZOV that matches the above description.  You must "
          "first install that software before you use this update program.",
          "If you are sure that you have the required copy of ZOV installed, enter directory below and press "
          "Enter.",
          "Otherwise, select Exit to return to your desktop.", "Directory:"},
         {IDC_TEXT, IDC_DIRECTORY}},
        {218, "Setup", 216, 131, {{408, "Restart Now"}, {406, "Restart Later"}},
         {"ZOV has been updated.",
          "Setup needs to restart Windows in order for certain changes to take effect.  You may not be able "
          "to reliably use ZOV until Windows has been restarted.",
          kRestartHow},
         {}},
        {219, "Welcome", 223, 95, {{412, "OK"}, {403, "Stop Install"}},
         {"Welcome to the ZOV setup program.",
          "Please insert Disk 2 of the install and click OK to continue installation."},
         {IDC_DISK_PROMPT}},
        {220, nullptr, 248, 98, {{406, "&Cancel"}},
         {"Please wait while ZOV is installed.  This process may take a few minutes.", "Current File:"},
         {IDC_TEXT, IDC_GAUGE}},
        {221, "Setup", 167, 91, {{408, "OK"}}, {"ZOV has been installed!", kUseIt}, {}},
        {222, "Setup", 187, 91, {{408, "OK"}},
         {"Although the setup has not completely finished, ZOV has been installed!", kUseIt}, {}},
        {233, "Setup", 215, 101, {{408, "Restart Now"}, {406, "Restart Later"}},
         {"Setup needs to restart Windows in order to complete.  You may not be able to reliably use ZOV "
          "unless you allow Windows to be restarted now.",
          kRestartHow},
         {}},
        {234, "Setup", 167, 91, {{408, "OK"}},
         {"ZOV has been updated!", "ZOV will now be restarted so you may use its new features."}, {}},
    };
    for (const ExpectedDialog &d : dialogs) {
        SCOPED_TRACE(testing::Message() << "dialog " << d.id);
        Template t;
        std::string bytes = Bytes((LPCSTR)RT_DIALOG, d.id);
        ASSERT_FALSE(bytes.empty());
        ASSERT_TRUE(ParseTemplate(bytes, &t));
        EXPECT_EQ(t.cx, d.cx);
        EXPECT_EQ(t.cy, d.cy);
        EXPECT_EQ(t.point_size, 8);
        EXPECT_TRUE(t.style & WS_POPUP);
        if (d.caption) {
            EXPECT_EQ(t.caption, d.caption);
            EXPECT_EQ(t.style & (WS_CAPTION | WS_SYSMENU), (DWORD)(WS_CAPTION | WS_SYSMENU));
            EXPECT_EQ(t.font, "Helv");
        } else {
            EXPECT_EQ(t.style & WS_CAPTION, 0u);
            EXPECT_TRUE(t.style & DS_MODALFRAME);
            EXPECT_TRUE(t.style & WS_VISIBLE);      // shown when opened modeless
            EXPECT_EQ(t.font, "MS Sans Serif");
        }
        // Icon 300 first, in the top left corner.
        ASSERT_FALSE(t.controls.empty());
        const Control &icon = t.controls[0];
        EXPECT_EQ(icon.class_atom, 0x82);
        EXPECT_EQ(icon.style & SS_TYPEMASK, (DWORD)SS_ICON);
        EXPECT_EQ(icon.text_ordinal, IDI_SETUP);
        EXPECT_LE(icon.x, 10);
        EXPECT_LE(icon.y, 10);

        std::vector<Button> buttons;
        std::vector<std::string> texts;
        for (const Control &c : t.controls) {
            if (c.class_atom == 0x80)
                buttons.push_back({c.id, nullptr});
            if (c.class_atom == 0x82 && (c.style & SS_TYPEMASK) != SS_ICON && !c.text.empty() &&
                c.id != IDC_TEXT && c.id != IDC_DIRECTORY)
                texts.push_back(c.text);
        }
        ASSERT_EQ(buttons.size(), d.buttons.size());
        for (const Button &want : d.buttons) {
            bool seen = false;
            for (const Control &c : t.controls) {
                if (c.class_atom == 0x80 && c.id == want.id) {
                    EXPECT_EQ(c.text, want.label);
                    seen = true;
                }
            }
            EXPECT_TRUE(seen) << "button " << want.id;
        }
        EXPECT_EQ(texts, d.texts);
        for (int id : d.filled) {
            bool seen = false;
            for (const Control &c : t.controls) {
                if (c.id != id)
                    continue;
                seen = true;
                if (id == IDC_GAUGE) {
                    // Class names are without regard to case (the resource
                    // compiler writes them in capitals).
                    EXPECT_EQ(lstrcmpiA(c.class_name.c_str(), "_ZOVSETUP_Gauge"), 0) << c.class_name;
                } else if (id == IDC_DIRECTORY && (d.id == 208 || d.id == 215)) {
                    EXPECT_EQ(c.class_atom, 0x81);      // an edit field
                } else if (id == IDC_RULE) {
                    EXPECT_EQ(c.style & SS_TYPEMASK, (DWORD)SS_ETCHEDHORZ);
                }
            }
            EXPECT_TRUE(seen) << "control " << id;
        }
    }
    // Requested by the code, but not part of the program.
    for (int id : {224, 225, 226, 227, 228, 235})
        EXPECT_TRUE(Bytes((LPCSTR)RT_DIALOG, id).empty()) << id;
}

TEST_F(Image, TitleBitmapAndIcon)
{
    std::string bmp = Bytes((LPCSTR)RT_BITMAP, IDB_TITLE);
    ASSERT_EQ(bmp.size(), 40u + 8u + 3384u);
    BITMAPINFOHEADER h;
    memcpy(&h, bmp.data(), sizeof h);
    EXPECT_EQ(h.biWidth, 268);
    EXPECT_EQ(h.biHeight, 94);
    EXPECT_EQ(h.biBitCount, 1);
    EXPECT_EQ(h.biCompression, (DWORD)BI_RGB);
    // Colour 0 white, colour 1 black (blue, green, red, reserved).
    EXPECT_EQ(bmp.substr(40, 8), std::string("\xFF\xFF\xFF\x00\x00\x00\x00\x00", 8));
    // White letters on a black ground: most bits are 1 (black).
    int ones = 0, bits = 0;
    for (int y = 0; y < 94; y++)
        for (int x = 0; x < 268; x++, bits++)
            ones += (bmp[48 + y * 36 + x / 8] >> (7 - x % 8)) & 1;
    EXPECT_GT(ones, bits / 2);
    EXPECT_LT(ones, bits);
    EXPECT_FALSE(Bytes((LPCSTR)RT_GROUP_ICON, IDI_SETUP).empty());
}

}  // namespace
