"""The program's frame, gauge, dialogs and message boxes on a real screen,
and the helper that answers them as a user does.

uishow.exe (tests/unit/ui) puts the program's own user-interface code on
the screen: the frame with the installation progress dialog, one dialog,
or one message box. The pictures are saved in BUILD/screenshots.
"""
import subprocess
import struct
import time

import pytest

from machine import BUILD, ROOT, Machine
from useract import BOX_NO, BOX_OK, BOX_YES, R, UserActorError

SHOTS = BUILD / "screenshots"
UISHOW = r"C:\uishow.exe"


class Picture:
    """A screenshot's pixels (via ImageMagick's PPM output)."""

    def __init__(self, png):
        data = subprocess.run(["convert", str(png), "-depth", "8", "ppm:-"], check=True,
                              stdout=subprocess.PIPE).stdout
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        assert fields[0] == b"P6"
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = data[pos + 1:]

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def black_runs(self, y, x_from, x_to):
        """(start, end) of the runs of pure black in row y."""
        runs, start = [], None
        for x in range(x_from, x_to):
            if self.at(x, y) == (0, 0, 0):
                start = x if start is None else start
            elif start is not None:
                runs.append((start, x - 1))
                start = None
        if start is not None:
            runs.append((start, x_to - 1))
        return runs


def title_letters():
    """The title bitmap's letter pixels (bit 0 = white), read from the
    artwork file itself."""
    data = (ROOT / "src" / "ui" / "resources" / "title.bmp").read_bytes()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width + 31) // 32 * 4
    letters = set()
    for y in range(height):
        row = data[offset + (height - 1 - y) * stride:]
        for x in range(width):
            if not row[x // 8] & (0x80 >> (x % 8)):
                letters.add((x, y))
    return letters


def is_white(p):
    return min(p) >= 240


def is_black(p):
    return max(p) <= 16


@pytest.mark.parametrize("depth", [24, 8])
def test_frame_and_progress_gauge_on_the_screen(new_machine, depth):
    m = new_machine(display=True, depth=depth)
    m.install("uishow.exe", UISHOW)
    user = m.user(timeout=60).expect(dialog=R.IDD_INSTALL_PROGRESS)
    user.start()
    show = m.wine(UISHOW, "frame", "250", "1000", cwd="C:\\")
    seen = user.finish()
    assert seen[0].gauge() == (250, 1000)
    assert seen[0].text(R.IDC_TEXT) == r"C:\ZOV\IDB\MAIN.IDX"
    time.sleep(1)
    shot = m.screenshot(SHOTS / f"frame-{depth}bpp.png")
    pic = Picture(shot)

    # The frame fills the screen below its caption; the gradient runs from
    # bright blue at the top of its client area to black at the bottom.
    column = [pic.at(1000, y) for y in range(pic.height)]
    top = next(y for y, p in enumerate(column) if p[0] == p[1] == 0 and p[2] >= 200)
    blues = [p[2] for p in column[top:]]
    assert all(p[0] == p[1] == 0 for p in column[top:])
    assert blues[0] >= 240 and blues[-1] <= 8
    assert all(a >= b for a, b in zip(blues, blues[1:])), "the gradient only darkens"
    height = pic.height - top
    if depth == 24:
        for y in (0, height // 4, height // 2, height - 1):
            want = 255 - (255 * y + height // 2) // height
            assert abs(blues[y] - want) <= 1, (y, blues[y], want)
    else:
        # Wine reports the 8-bit screen as a palette device (RC_PALETTE)
        # with unlimited colours (NUMCOLORS -1); the program takes it for
        # what it is and draws in palette mode: 32 blue levels at most.
        # Wine maps them onto the few fixed colours of the X server's
        # colormap, so the screen keeps fewer. (Its dialog texts come out
        # as black bars at this depth.)
        assert len(set(blues)) <= 32

    # The title: letters white, their copy 4 pixels right and down black.
    letters = title_letters()
    white = sum(is_white(pic.at(x, top + y)) for x, y in letters)
    shadow = [(x + 4, y + 4) for x, y in letters if (x + 4, y + 4) not in letters]
    black = sum(is_black(pic.at(x, top + y)) for x, y in shadow)
    assert white / len(letters) > 0.99
    assert black / len(shadow) > 0.99

    # The gauge: on one row a black frame pixel, blue up to the split,
    # white up to the frame on the right. The split lies at inner width
    # x 250 / 1000 + 1 from the left frame.
    BLUE, WHITE, BLACK = (0, 0, 255), (255, 255, 255), (0, 0, 0)
    found = None
    for y in range(top + 100, pic.height - 100):
        for x in range(150, pic.width - 400):
            if pic.at(x, y) != BLACK or pic.at(x + 1, y) != BLUE:
                continue
            end = x + 1
            while pic.at(end, y) == BLUE:
                end += 1
            right = end
            while pic.at(right, y) == WHITE:
                right += 1
            if pic.at(right, y) == BLACK and right - x >= 200 and end - x > 20:
                found = (y, x, end, right)
                break
        if found:
            break
    assert found, "no gauge on the screen"
    y_row, left, white_from, right = found
    assert white_from - left == (right - left) * 250 // 1000 + 1
    # The text "25%" sits in the white part, drawn in blue: rows below hold
    # blue pixels right of the split, and the fill holds no white.
    bottom = next(y for y in range(y_row, y_row + 60) if pic.at(left + 2, y) == BLACK)
    rows = range(y_row, bottom)
    assert any(pic.at(x, y)[2] > 150 and pic.at(x, y)[0] < 100
               for y in rows for x in range(white_from, right))
    assert not any(pic.at(x, y) == WHITE for y in rows for x in range(left + 1, white_from))

    # Cancel asks first; Yes ends the install.
    user = m.user(timeout=30)
    user.expect(dialog=R.IDD_INSTALL_PROGRESS).press(R.CMD_CANCEL).keep()
    user.expect(box=True, text="cancel the install").press(BOX_YES)
    user.finish()
    assert show.wait(30) == 0
    out = show.stdout.splitlines()
    assert out[0] == f"shown, depth={depth}"
    assert out[1] == f"screen bits={ {24: 32, 8: 8}[depth]} planes=1 colours=-1"
    assert out[2] == "cancel_request=1"


@pytest.fixture(scope="module")
def screen():
    """One machine with a display for the helper's scenarios."""
    with Machine(display=True) as m:
        m.install("uishow.exe", UISHOW)
        yield m


def show(machine, steps, *args):
    """Runs uishow with the arguments while the helper follows the steps;
    what the helper saw and what uishow reported."""
    user = machine.user(timeout=30)
    steps(user)
    user.start()
    p = machine.wine(UISHOW, *args, cwd="C:\\")
    seen = user.finish()
    p.wait(30)
    return seen, p.stdout.splitlines()


WELCOME = "This update brings ZOV to version 2.5."

MODAL = [201, 205, 208, 212, 213, 215, 218, 219, 221, 222, 233, 234]


def test_every_modal_dialog_on_the_screen_closes_with_406(screen):
    """Each captioned dialog over the frame, saved as BUILD/screenshots/
    dialog-N.png; its system-menu Close ends it with 406."""
    for d in MODAL:
        user = screen.user(timeout=30).expect(dialog=d)
        user.start()
        p = screen.wine(UISHOW, "dialog", str(d), WELCOME, cwd="C:\\")
        seen = user.finish()
        assert seen[0].caption in ("Welcome", "Setup", "Review"), d
        time.sleep(0.3)
        screen.screenshot(SHOTS / f"dialog-{d}.png")
        screen.user(timeout=10).expect(dialog=d).close().finish()
        assert p.wait(30) == 0
        assert p.stdout.splitlines() == ["result=406"], d

CASES = [
    # (what the user does, uishow's arguments, what uishow reports)
    (lambda u: u.expect(dialog=R.IDD_WELCOME, text=WELCOME).press(R.CMD_REVIEW),
     ["dialog", "201", WELCOME], ["result=402"]),
    (lambda u: u.expect(dialog=R.IDD_UPDATED).close(),
     ["dialog", "213"], ["result=406"]),
    (lambda u: u.expect(dialog=R.IDD_NEXT_DISK, text="Disk 3").press(R.CMD_DISK_OK),
     ["dialog", "219", "", "Disk 3"], ["result=412"]),
    (lambda u: u.expect(dialog=R.IDD_REVIEW).type(R.IDC_DIRECTORY, r"D:\New Place").press(R.CMD_OK),
     ["directory", "208", r"C:\ZOV"], ["result=408", r"directory=D:\New Place"]),
    (lambda u: u.expect(dialog=R.IDD_REVIEW).type(R.IDC_DIRECTORY, r"D:\New Place").press(R.CMD_RESTORE),
     ["directory", "208", r"C:\ZOV"], ["result=409", r"directory=C:\ZOV"]),
    (lambda u: u.expect(box=True).press(BOX_NO),
     ["yesno", "Install the add-ons?"], ["result=0"]),
    (lambda u: u.expect(box=True, text="full").press(BOX_OK),
     ["error", "The disk is full."], ["result=1"]),
    # Exit in the search dialog: it hides while the question is open.
    (lambda u: u.expect(dialog=R.IDD_SEARCH).press(R.CMD_EXIT).keep()
     .expect(dialog=R.IDD_CONFIRM_EXIT).absent(dialog=R.IDD_SEARCH, timeout=1)
     .expect(dialog=R.IDD_CONFIRM_EXIT).press(R.CMD_EXIT),
     ["confirm"], ["quit=1"]),
]


@pytest.mark.parametrize("steps,args,reported", CASES)
def test_the_helper_answers_as_a_user(screen, steps, args, reported):
    seen, out = show(screen, steps, *args)
    assert out == reported
    assert all(s.ok for s in seen)


def test_the_helper_writes_down_every_text(screen):
    seen, _ = show(screen, lambda u: u.expect(dialog=R.IDD_CONFIRM_EXIT).press(R.CMD_RESUME),
                   "dialog", "205")
    s = seen[0]
    assert s.caption == "Setup"
    assert s.pressed == R.CMD_RESUME and s.closed
    assert [t for t in s.texts if t] == [
        "You've asked to exit the setup program.",
        "ZOV has not been updated and no changes have been made to your computer.",
        "If you need assistance, ZOV Technical Support at (555) 555-0199.",
        'Click on "Resume" to return to the setup process.  Click on "Exit" to exit the update '
        "program now.",
        "Resume", "Exit"]


def test_a_step_not_met_names_what_was_on_the_screen(screen):
    user = screen.user(timeout=3).expect(dialog=R.IDD_WELCOME).press(R.CMD_UPDATE)
    user.start()
    p = screen.wine(UISHOW, "dialog", "213", cwd="C:\\")
    with pytest.raises(UserActorError, match="ZOV has been updated!"):
        user.finish()
    # The dialog that did come is still there; answer it.
    screen.user(timeout=10).expect(dialog=R.IDD_UPDATED).press(R.CMD_OK).finish()
    assert p.wait(30) == 0


def test_a_click_a_person_could_not_make_is_refused(screen):
    # A button the dialog does not have: the helper does not post it.
    user = screen.user(timeout=30).expect(dialog=R.IDD_UPDATED).press(R.CMD_UPDATE)
    user.start()
    p = screen.wine(UISHOW, "dialog", "213", cwd="C:\\")
    with pytest.raises(UserActorError, match="no such button"):
        user.finish()
    screen.user(timeout=10).expect(dialog=R.IDD_UPDATED).press(R.CMD_OK).finish()
    assert p.wait(30) == 0
