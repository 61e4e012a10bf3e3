#!/usr/bin/env python3
"""End-to-end tests: the built program on its own Xvfb, used only through
keyboard and mouse (xdotool), with the files it writes compared byte for byte.

    e2e.py --program build/release/src/app/project1 CASE

Each CASE starts its own X server (Xvfb picks a free display number itself
through -displayfd), without a window manager, and stops everything it started
when it ends, whichever way it ends.

Without a window manager nobody turns a click on a close box into a close
request, so the tests send the request a window manager sends: the
WM_DELETE_WINDOW client message (see close_request).
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

TITLE = "Лабораторная"
# The bare QPlainTextEdit the program is held against (set by --peer).
PEER = None
PEER_TITLE = "QPlainTextEdit"
SCREEN = (1600, 1000)
CLIENT_SIZE = (1143, 625)
# Limits, not budgets: every wait polls for its condition and goes on as soon
# as it holds, so they may be generous. The tests may share two cores with a
# build, or fifteen with a hundred other tests.
START_TIMEOUT = 120.0
TIMEOUT = 60.0
POLL = 0.05

# Dialog captions, as the program shows them.
OPEN_DIALOG = "Open existing file"
SAVE_DIALOG = "Save file as"
GO_TO_LINE = "Перейти к строке"
CONFIRMATION = "Confirmation"
MASK_DIALOG = "Ввод маски"
MESSAGE = "project1"  # plain messages carry the application's name

# The desktop entry the package installs, which the window must be matched to.
DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                             "packaging", "org.example.project1.desktop")

# Menu commands: (menu, how many times Down reaches the item once the menu is
# open on its first item). The separator in Файл is skipped by the arrow keys.
COMMANDS = {
    "Открыть": (0, 0),
    "Сохранить как": (0, 1),
    "Выход": (0, 2),
    "Сортировка при выводе": (1, 0),
    "Выбор по маске": (1, 1),
}


class Skipped(Exception):
    """The case cannot run here (a tool is missing): not a failure."""


SKIPPED = 77  # the exit code ctest takes for a skip (SKIP_RETURN_CODE)


class Failure(Exception):
    pass


class step:
    """Names the table row a failure comes from."""

    def __init__(self, what):
        self.what = what

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is Failure:
            raise Failure(f"{self.what}: {value}") from None
        return False


def wait_until(what, predicate, timeout=TIMEOUT):
    """Polls predicate until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {timeout:.0f} s")
        time.sleep(POLL)


def die_with_parent():
    # Children go when this script goes, even when it is killed outright
    # (a ctest timeout): PR_SET_PDEATHSIG.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def xlib():
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    p, ulong, c_int = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
    x11.XOpenDisplay.restype = p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [p]
    x11.XSync.argtypes = [p, c_int]
    x11.XFree.argtypes = [p]
    x11.XInternAtom.restype = ulong
    x11.XInternAtom.argtypes = [p, ctypes.c_char_p, c_int]
    x11.XSendEvent.argtypes = [p, ulong, c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XDisplayKeycodes.argtypes = [p, ctypes.POINTER(c_int), ctypes.POINTER(c_int)]
    x11.XGetKeyboardMapping.restype = ctypes.POINTER(ulong)
    x11.XGetKeyboardMapping.argtypes = [p, ctypes.c_ubyte, c_int, ctypes.POINTER(c_int)]
    x11.XChangeKeyboardMapping.argtypes = [p, c_int, c_int, ctypes.POINTER(ulong), c_int]
    x11.XGetImage.restype = p
    x11.XGetImage.argtypes = [p, ulong, c_int, c_int, ctypes.c_uint, ctypes.c_uint, ulong, c_int]
    x11.XGetPixel.restype = ulong
    x11.XGetPixel.argtypes = [p, c_int, c_int]
    x11.XDestroyImage.argtypes = [p]
    return x11


def dark_pixels(display, window, x, y, width, height):
    """How many pixels of the window's rectangle are nearly black (24-bit
    TrueColor, as the tests' Xvfb has it)."""
    with XConnection(display) as c:
        image = c.x11.XGetImage(c.dpy, window, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            raise Failure("XGetImage failed")
        try:
            dark = 0
            for j in range(height):
                for i in range(width):
                    v = c.x11.XGetPixel(image, i, j)
                    dark += max((v >> 16) & 255, (v >> 8) & 255, v & 255) < 64
            return dark
        finally:
            c.x11.XDestroyImage(image)


class XConnection:
    def __init__(self, display):
        self.x11 = xlib()
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure(f"cannot open display {display}")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.x11.XSync(self.dpy, 0)
        self.x11.XCloseDisplay(self.dpy)
        return False


def send_close_request(display, window):
    """What a window manager sends when the close box is clicked."""
    with XConnection(display) as c:
        event = XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = c.x11.XInternAtom(c.dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.l[0] = c.x11.XInternAtom(c.dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.l[1] = 0  # CurrentTime
        if not c.x11.XSendEvent(c.dpy, window, 0, 0, ctypes.byref(event)):
            raise Failure("XSendEvent failed")


CYRILLIC = "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"


def add_cyrillic_keys(display):
    """Puts the Cyrillic letters on keys nobody uses here, as a Russian layout
    would. Without them xdotool rebinds one spare key for every letter it
    types, and the program, reading the keyboard map a little later, loses
    letters."""
    with XConnection(display) as c:
        low, high = ctypes.c_int(), ctypes.c_int()
        c.x11.XDisplayKeycodes(c.dpy, ctypes.byref(low), ctypes.byref(high))
        count, per = high.value - low.value + 1, ctypes.c_int()
        syms = c.x11.XGetKeyboardMapping(c.dpy, low.value, count, ctypes.byref(per))
        def spare(i):  # no symbol, or only multimedia keys (XF86...)
            return all(syms[i * per.value + j] == 0 or 0x1008FF00 <= syms[i * per.value + j]
                       <= 0x1008FFFF for j in range(per.value))
        spares = [low.value + i for i in range(count) if spare(i)]
        c.x11.XFree(syms)
        if len(spares) < len(CYRILLIC):
            raise Failure(f"only {len(spares)} spare keys for {len(CYRILLIC)} Cyrillic letters")
        for code, letter in zip(spares, CYRILLIC):
            # Unicode keysyms: lower case, and upper case with Shift.
            pair = (ctypes.c_ulong * 2)(0x1000000 | ord(letter), 0x1000000 | ord(letter.upper()))
            c.x11.XChangeKeyboardMapping(c.dpy, code, 2, pair, 1)


class Session:
    """One X server, and the program started on it (one at a time)."""

    def __init__(self, program, case):
        self.program = os.path.abspath(program)
        self.case = case
        self.dir = tempfile.mkdtemp(prefix=f"e2e-{case}-")
        self.xvfb = None
        self.app = None
        self.app_log = None
        self.helpers = []  # other processes started here, stopped at the end
        self.window = None
        self.display = None
        self.env = None

    # --- set-up and clean-up -------------------------------------------

    def __enter__(self):
        read_end, write_end = os.pipe()
        try:
            # -noreset: otherwise the server starts afresh whenever its last
            # client leaves (between two xdotool calls before the program
            # runs), dropping the keyboard map and refusing connections meanwhile.
            self.xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 f"{SCREEN[0]}x{SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                stderr=open(self.path("xvfb.log"), "wb"), preexec_fn=die_with_parent)
            os.close(write_end)
            # The number, then a line break in a write of its own: the server
            # gives up if the pipe is closed in between.
            answer = b""
            deadline = time.monotonic() + START_TIMEOUT
            while not answer.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], POLL)
                if ready:
                    chunk = os.read(read_end, 64)
                    if not chunk:
                        break
                    answer += chunk
            number = answer.decode().strip()
        finally:
            os.close(read_end)
        if not number.isdigit():
            raise Failure(f"Xvfb reported no display number; see {self.path('xvfb.log')}")
        self.display = ":" + number
        add_cyrillic_keys(self.display)
        home = self.path("home")
        runtime = self.path("runtime")
        os.mkdir(home)
        os.mkdir(runtime, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QT_", "XDG_", "WAYLAND"))}
        # A home of its own: Qt's file dialog keeps its history there.
        self.env.update(DISPLAY=self.display, HOME=home, XDG_RUNTIME_DIR=runtime,
                        QT_QPA_PLATFORM="xcb", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        return self

    def __exit__(self, kind, value, tb):
        failed = kind is not None and not issubclass(kind, Skipped)
        if failed:
            self.report_failure()
        for proc in [self.app, *self.helpers, self.xvfb]:
            if proc is not None and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if failed:
            print(f"files kept in {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        return False

    def report_failure(self):
        try:
            if self.display:
                print("windows on the screen:\n" + self.x("xwininfo", "-root", "-children"),
                      file=sys.stderr)
                if shutil.which("import"):
                    shot = self.path("failure.png")
                    subprocess.run(["import", "-window", "root", shot], env=self.env,
                                   timeout=20, capture_output=True)
                    print(f"screen: {shot}", file=sys.stderr)
        except Exception as e:  # the report must not hide the failure
            print(f"(no report of the screen: {e})", file=sys.stderr)
        if self.app_log and os.path.exists(self.app_log):
            with open(self.app_log, encoding="utf-8", errors="replace") as f:
                print("program output:\n" + f.read(), file=sys.stderr)

    def path(self, name):
        return os.path.join(self.dir, name)

    # --- X tools ---------------------------------------------------------

    def x(self, *args, check=True):
        result = subprocess.run(args, env=self.env, capture_output=True, timeout=TIMEOUT)
        if check and result.returncode != 0:
            raise Failure(f"{' '.join(args)}: exit {result.returncode}: "
                          f"{result.stderr.decode(errors='replace').strip()}")
        return result.stdout.decode(errors="replace")

    def find(self, name):
        """The visible windows whose name is exactly `name`."""
        pattern = "^" + re.sub(r"([][\\.^$*+?(){}|])", r"\\\1", name) + "$"
        out = self.x("xdotool", "search", "--onlyvisible", "--name", pattern, check=False)
        return [int(w) for w in out.split()]

    def window_name(self, window):
        return self.x("xdotool", "getwindowname", str(window)).rstrip("\n")

    def geometry(self, window):
        info = self.x("xwininfo", "-id", str(window))
        def field(label):
            return int(re.search(rf"{label}:\s+(-?\d+)", info).group(1))
        return (field("Absolute upper-left X"), field("Absolute upper-left Y"),
                field("Width"), field("Height"))

    def is_dialog_of_main(self, window):
        # A dialog is a transient of the main window, not an override-redirect popup.
        info = self.x("xwininfo", "-id", str(window), check=False)
        if "IsViewable" not in info or "Override Redirect State: yes" in info:
            return False
        prop = self.x("xprop", "-id", str(window), "WM_TRANSIENT_FOR", check=False)
        return prop.strip().endswith(hex(self.window))

    def key(self, *keys):
        self.x("xdotool", "key", "--delay", "10", *keys)

    def type(self, text):
        # xdotool types a line break as a key the editor ignores: Return instead.
        for i, line in enumerate(text.split("\n")):
            if i:
                self.key("Return")
            if line:
                self.x("xdotool", "type", "--delay", "2", line)

    def click_editor(self):
        # Into the editor, away from the menu bar; without a window manager a
        # click is also what gives the window the keyboard.
        self.x("xdotool", "mousemove", "--window", str(self.window), "500", "300",
               "click", "1")

    # --- the program -----------------------------------------------------

    def start(self, *args, title=TITLE, click=True, program=None):
        """Starts the program (or another, the peer) with these arguments; its
        window is named `title`. Without `click`, a dialog it shows at once is
        left to the caller (the click into the editor could land on it)."""
        if self.app is not None and self.app.poll() is None:
            raise Failure("the program is still running")
        self.app_log = self.path("program.log")
        self.app = subprocess.Popen([program or self.program, *args], cwd=self.dir, env=self.env,
                                    stdin=subprocess.DEVNULL,
                                    stdout=open(self.app_log, "ab"),
                                    stderr=subprocess.STDOUT, preexec_fn=die_with_parent)
        def window():
            if self.app.poll() is not None:
                raise Failure(f"the program ended at start with code {self.app.returncode}")
            found = self.find(title)
            return found[0] if len(found) == 1 else None
        self.window = wait_until(f"a window named {title!r}", window, START_TIMEOUT)
        if click:
            self.click_editor()

    def stop(self):
        """Ends the program outright (for a peer, or where nothing is left to check)."""
        self.app.terminate()
        try:
            self.app.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()

    def expect_running(self):
        if self.app.poll() is not None:
            raise Failure(f"the program ended (code {self.app.returncode}) but should still run")

    def expect_exit(self, code=0):
        try:
            got = self.app.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure(f"the program did not end within {TIMEOUT:.0f} s")
        if got != code:
            raise Failure(f"the program ended with code {got}, expected {code}")

    def menu(self, command):
        """Chooses a menu command from the keyboard: Alt, arrows, Return."""
        menu_index, downs = COMMANDS[command]
        self.expect_running()
        self.click_editor()
        self.key("alt")
        self.key(*(["Right"] * menu_index), "Down")
        popup = wait_until(f"the menu of {command!r} to open", self.popup)
        self.key(*(["Down"] * downs), "Return")
        wait_until(f"the menu to close after {command!r}", lambda: not self.is_viewable(popup))

    def popup(self):
        """The open menu: the program's one visible override-redirect window."""
        out = self.x("xdotool", "search", "--onlyvisible", "--class", "^project1$", check=False)
        found = [int(w) for w in out.split()
                 if "Override Redirect State: yes" in self.x("xwininfo", "-id", w, check=False)]
        return found[0] if len(found) == 1 else None

    def is_viewable(self, window):
        return self.x("xwininfo", "-id", str(window), check=False).find("IsViewable") >= 0

    def dialog(self, title):
        """Waits for the dialog `title` of the main window; returns its id."""
        def shown():
            if self.app.poll() is not None:
                raise Failure(f"the program ended (code {self.app.returncode}) "
                              f"instead of showing {title!r}")
            return [w for w in self.find(title) if self.is_dialog_of_main(w)]
        found = wait_until(f"the dialog {title!r} to appear", shown)
        if len(found) != 1:
            raise Failure(f"{len(found)} dialogs named {title!r}")
        return found[0]

    def wait_closed(self, window, what):
        wait_until(f"{what} to close", lambda: not self.is_viewable(window))

    def answer(self, title, *keys):
        """Waits for a dialog, presses the keys, waits for it to close."""
        dialog = self.dialog(title)
        self.key(*keys)
        self.wait_closed(dialog, repr(title))

    def choose_file(self, title, name):
        # Qt's own file dialog starts in its name field: the full name, Return.
        dialog = self.dialog(title)
        self.key("ctrl+a")
        self.type(name)
        self.key("Return")
        self.wait_closed(dialog, repr(title))

    def expect_title(self, title):
        try:
            wait_until(f"the window title to become {title!r}",
                       lambda: self.window_name(self.window) == title)
        except Failure as e:
            raise Failure(f"{e}; it is {self.window_name(self.window)!r}") from None

    def open(self, name):
        self.menu("Открыть")
        self.choose_file(OPEN_DIALOG, name)
        self.expect_title(name)  # the title shows the file once it is read

    def save_as(self, name):
        self.menu("Сохранить как")
        self.choose_file(SAVE_DIALOG, name)
        self.expect_title(name)  # ... and once it is written

    def editor_text(self):
        """The editor's text, copied through the clipboard with Ctrl+A, Ctrl+C."""
        marker = f"(clipboard before copying {time.monotonic()})"
        holder = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-i"],
                                  env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=die_with_parent)
        self.helpers.append(holder)
        holder.stdin.write(marker.encode())
        holder.stdin.close()
        wait_until("the clipboard to hold the marker", lambda: self.clipboard() == marker)
        self.click_editor()
        self.key("ctrl+a", "ctrl+c")
        def copied():
            text = self.clipboard()
            return None if text in (None, marker) else text
        return wait_until("the editor's text in the clipboard (an empty editor copies nothing)",
                          copied)

    def clipboard(self):
        result = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                                capture_output=True, timeout=TIMEOUT)
        return result.stdout.decode() if result.returncode == 0 else None

    def close_request(self):
        send_close_request(self.display, self.window)


# --- records ---------------------------------------------------------------

def record(name, key, scores):
    """One record line: name in bytes 1-16, key word from byte 17, score digits
    at bytes 31, 34, 37."""
    head = name.encode().ljust(16, b" ") + key.encode().ljust(14, b" ")
    assert len(head) == 30, (name, key)
    a, b, c = scores
    return head + f"{a}  {b}  {c}".encode()


def expect_bytes(path, expected):
    if not os.path.exists(path):
        raise Failure(f"{path} was not written")
    with open(path, "rb") as f:
        got = f.read()
    if got != expected:
        raise Failure(f"{path} differs\n  expected {expected!r}\n  got      {got!r}")


def expect_editor(s, expected):
    text = s.editor_text()
    if text != expected:
        raise Failure(f"the editor shows {text!r}, expected {expected!r}")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# --- cases -------------------------------------------------------------------

def desktop_entry_keys(path):
    """The keys of the [Desktop Entry] group, untranslated."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key.strip()] = value.strip()
    return keys


def expect_tied_to_desktop_entry(s):
    """What a dock or task switcher on X11 goes by: the class in WM_CLASS,
    which must be the entry's StartupWMClass (or else the entry's id), and the
    icon the window carries, else it shows a generic one."""
    entry_id = os.path.basename(DESKTOP_ENTRY)[:-len(".desktop")]
    expected = desktop_entry_keys(DESKTOP_ENTRY).get("StartupWMClass", entry_id)
    wm_class = s.x("xprop", "-id", str(s.window), "-notype", "WM_CLASS")
    found = re.fullmatch(r'WM_CLASS = "([^"]*)", "([^"]*)"\n', wm_class)
    if not found:
        raise Failure(f"WM_CLASS is not an instance and a class: {wm_class!r}")
    if found.group(2) != expected:
        raise Failure(f"WM_CLASS class {found.group(2)!r}: the desktop entry {entry_id} "
                      f"goes with {expected!r}")
    icon = s.x("xprop", "-id", str(s.window), "-notype", "_NET_WM_ICON")
    sizes = [int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", icon) if w == h]
    if not sizes or max(sizes) < 32:
        raise Failure(f"the window carries no icon of 32 pixels or more (_NET_WM_ICON: {sizes})")


def case_window(s):
    """Size and place of the window; the desktop entry it goes with; the
    commands that need a file say so; Выход."""
    s.start()
    with step("the window goes with the desktop entry"):
        expect_tied_to_desktop_entry(s)
    x, y, w, h = s.geometry(s.window)
    if (w, h) != CLIENT_SIZE:
        raise Failure(f"window client area {w}x{h}, expected {CLIENT_SIZE[0]}x{CLIENT_SIZE[1]}")
    right, bottom = SCREEN[0] - x - w, SCREEN[1] - y - h
    if abs(x - right) > 1 or abs(y - bottom) > 1:
        raise Failure(f"window at +{x}+{y} is not centred on a {SCREEN[0]}x{SCREEN[1]} screen "
                      f"(margins left {x} right {right} top {y} bottom {bottom})")

    # Without a current file both record commands show a message (one OK).
    with step("Сортировка при выводе without a file"):
        s.menu("Сортировка при выводе")
        s.answer(MESSAGE, "Return")
    with step("Выбор по маске without a file"):
        s.menu("Выбор по маске")
        s.answer(MASK_DIALOG, "Return")
        s.answer(MESSAGE, "Return")
        s.expect_running()

    with step("Выход with nothing changed ends the program without asking"):
        s.menu("Выход")
        s.expect_exit(0)


ROUND_TRIPS = [
    # (what, file bytes, bytes saved when not the same)
    ("CR LF with Cyrillic and a final line break",
     "Иванов Иван     Ivanov        5  4  3\r\nПетров\r\n\r\nlast line\r\n".encode(), None),
    ("CR LF without a final line break",
     "first\r\nвторая строка\r\nno break".encode(), None),
    ("a paragraph separator, a noncharacter, a private-use character and a tab",
     "a\u2029b\r\n\ufdd0\tc\ue000\r\n".encode(), None),
    ("LF line breaks are saved as CR LF",
     "one\ntwo\nтри\n".encode(), "one\r\ntwo\r\nтри\r\n".encode()),
]


def case_roundtrip(s):
    """Открыть, then Сохранить как under another name."""
    s.start()
    for i, (what, data, saved) in enumerate(ROUND_TRIPS):
        with step(what):
            source, target = s.path(f"in{i}.txt"), s.path(f"out{i}.txt")
            write(source, data)
            s.open(source)
            s.save_as(target)
            expect_bytes(target, data if saved is None else saved)
            expect_bytes(source, data)
    s.menu("Выход")
    s.expect_exit(0)


SORT_RECORDS = [
    # Sums: 12, 27, 3, 12, 20, 0, 12, 20, 9, 27.
    record("Иванов И.", "Ivanov", (5, 4, 3)),
    record("Петров П.", "Petrov", (9, 9, 9)),
    record("Сидоров", "Sidorov", (1, 1, 1)),
    record("Volkov V.", "Volkov", (4, 4, 4)),
    record("Волков В.", "Волков", (9, 9, 2)),
    record("Null", "Nullov", (0, 0, 0)),
    record("Орлов", "Orlov", (3, 4, 5)),
    record("Ёжиков", "Ёжиков", (2, 9, 9)),
    record("Lee", "Lee", (3, 3, 3)),
    record("Last", "Lastov", (9, 9, 9)),
]
# Descending by sum; equal sums in file order.
SORT_ORDER = [1, 9, 4, 7, 0, 3, 6, 8, 2, 5]
SORTED = b"".join(SORT_RECORDS[i] + b"\r\n" for i in SORT_ORDER)

SORT_CASES = [
    # (what, file bytes)
    ("CR LF file", b"".join(r + b"\r\n" for r in SORT_RECORDS)),
    ("LF file without a final line break", b"\n".join(SORT_RECORDS)),
]


def case_sorted(s):
    """Сортировка при выводе to a new file, then the message that says so."""
    s.start()
    for i, (what, data) in enumerate(SORT_CASES):
        with step(what):
            source, target = s.path(f"records{i}.txt"), s.path(f"sorted{i}.txt")
            write(source, data)
            s.open(source)
            s.menu("Сортировка при выводе")
            s.choose_file(SAVE_DIALOG, target)
            s.answer(MESSAGE, "Return")
            expect_bytes(target, SORTED)
            expect_bytes(source, data)
            # The current file stays the source, shown as it is on disk.
            s.expect_title(source)
            expect_editor(s, data.decode().replace("\r\n", "\n"))
    s.menu("Выход")
    s.expect_exit(0)


MASK_LINES = [
    record("Волков В.", "Volkov", (1, 2, 3)),
    record("Short", "Volkova", (1, 1, 1)),
    record("Вилков", "Vilkiv", (2, 2, 2)),
    record("lower", "volkov", (3, 3, 3)),
    record("Волков А.", "Волков", (4, 4, 4)),
    "short line".encode(),
    ("x" * 16 + "Valkov").encode(),  # no space behind the key word: no key word
    record("Walkov", "Valkav", (5, 5, 5)),
    record("Полков", "Полков", (6, 6, 6)),
]
MASK_SOURCE = b"".join(line + b"\r\n" for line in MASK_LINES)

MASK_CASES = [
    # (what, the keys for the mask dialog: text to type or a key, matching lines)
    ("the default mask, Return", ("key", "Return"), [0, 2, 7]),
    ("Cancel gives the default mask", ("key", "Escape"), [0, 2, 7]),
    ("typed over the preselected default", ("type", "Volkov"), [0]),
    ("Cyrillic mask", ("type", "Волков"), [4]),
    # '?' stands for one byte, and a Cyrillic letter takes two.
    ("two '?' for one Cyrillic letter", ("type", "??олков"), [4, 8]),
    ("one '?' for a Cyrillic letter", ("type", "?олков"), []),
    ("one '?' more matches the longer key word", ("type", "V?lk?v?"), [1]),
]


def case_mask(s):
    """Выбор по маске with a typed mask, then Сохранить как."""
    s.start()
    source = s.path("records.txt")
    write(source, MASK_SOURCE)
    for i, (what, (how, keys), matching) in enumerate(MASK_CASES):
        with step(what):
            target = s.path(f"selected{i}.txt")
            s.open(source)
            s.menu("Выбор по маске")
            dialog = s.dialog(MASK_DIALOG)
            if how == "type":
                s.type(keys)  # the default is preselected: typing replaces it
                s.key("Return")
            else:
                s.key(keys)
            s.wait_closed(dialog, MASK_DIALOG)
            # Saving writes the editor's lines: the file shows what it holds.
            s.save_as(target)
            expect_bytes(target, b"".join(MASK_LINES[j] + b"\r\n" for j in matching))
    expect_bytes(source, MASK_SOURCE)
    s.menu("Выход")
    s.expect_exit(0)


CANCEL_KEYS = [
    ("Cancel by Escape", ["Escape"]),
    # From the default button &Yes, past &No: the buttons' order.
    ("Cancel by Tab, Tab, Space", ["Tab", "Tab", "space"]),
]


def case_close(s):
    """Closing the window with unsaved changes asks first."""
    typed = "Первая строка\nsecond line? V?lk?v"

    s.start()
    s.type(typed)
    for what, keys in CANCEL_KEYS:
        with step(what):
            s.close_request()
            s.answer(CONFIRMATION, *keys)
            s.expect_running()
            expect_editor(s, typed)
    with step("Yes, then the save dialog cancelled"):
        s.close_request()
        s.answer(CONFIRMATION, "Return")  # &Yes is the default button
        s.answer(SAVE_DIALOG, "Escape")
        s.expect_running()
        expect_editor(s, typed)
    with step("No"):
        s.close_request()
        s.answer(CONFIRMATION, "alt+n")
        s.expect_exit(0)
        written = [n for n in os.listdir(s.dir) if n.endswith(".txt")]
        if written:
            raise Failure(f"files written although nothing was saved: {written}")

    with step("Yes, then a file name"):
        s.start()
        s.type(typed)
        s.close_request()
        s.answer(CONFIRMATION, "Return")
        target = s.path("typed.txt")
        s.choose_file(SAVE_DIALOG, target)
        s.expect_exit(0)
        expect_bytes(target, typed.replace("\n", "\r\n").encode())

    with step("Выход asks the same way"):
        s.start()
        s.type("x")
        s.menu("Выход")
        s.answer(CONFIRMATION, "alt+n")
        s.expect_exit(0)


def case_paste(s):
    """A paste with nothing to paste: no program owns the clipboard or the selection on a new X server."""
    s.start()
    s.type("typed")
    for what, action in [("Ctrl+V", lambda: s.key("ctrl+v")),
                         ("Shift+Insert", lambda: s.key("shift+Insert")),
                         ("a middle click", lambda: s.x("xdotool", "mousemove", "--window", str(s.window),
                                                        "500", "300", "click", "2"))]:
        with step(what):
            action()
            time.sleep(0.3)
            s.expect_running()
    target = s.path("typed.txt")
    s.save_as(target)
    expect_bytes(target, b"typed")
    s.menu("Выход")
    s.expect_exit(0)


def case_argument(s):
    """`project1 FILE` opens FILE at start; a missing one is reported, then the editor is empty."""
    name = s.path("given.txt")
    write(name, "Иванов Иван     Ivanov        5  4  3\r\nsecond\r\n".encode())
    with step("project1 FILE OTHER shows FILE in the caption and its text in the editor, OTHER ignored"):
        s.start(name, "other.txt", title=name)
        expect_editor(s, "Иванов Иван     Ivanov        5  4  3\nsecond\n")
        with open(s.app_log, encoding="utf-8", errors="replace") as log:
            if "only the first file is opened; ignored: other.txt" not in log.read():
                raise Failure("standard error does not say that other.txt was ignored")
        s.menu("Выход")
        s.expect_exit(0)
    with step("project1 MISSING reports the error, then runs with an empty editor"):
        missing = s.path("missing.txt")
        s.start(missing)  # the window shows first, then the report over it
        s.answer("project1", "Return")
        s.expect_title(TITLE)
        s.expect_running()
        s.click_editor()  # the keyboard went with the report
        s.type("typed")
        expect_editor(s, "typed")
        s.menu("Выход")
        s.answer(CONFIRMATION, "alt+n")
        s.expect_exit(0)


def start_accessibility_bus(s, *kinds):
    """A session bus, the accessibility bus on it switched on as a screen
    reader switches it on, and a listener for text events and these kinds:
    returns a function that gives the events heard so far."""
    switch_accessibility_on(s)
    return start_listener(s, kinds=kinds)


def switch_accessibility_on(s):
    start_session_bus(s)
    s.helpers.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                      env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      preexec_fn=die_with_parent))
    enable = ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
              "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
              "variant:boolean:true"]
    wait_until("the accessibility bus to switch on",
               lambda: subprocess.run(enable, env=s.env, capture_output=True, timeout=TIMEOUT).returncode == 0)


def start_listener(s, program="project1", late=False, kinds=()):
    """A listener for the program's text events, registered now, or with
    `late` once the program is on the accessibility bus's desktop."""
    log = s.path(f"accessibility-events-{program}.log")
    listener = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "atspi_listener.py"),
                                 program, *(["--late"] if late else []), *kinds], env=s.env, stdout=open(log, "wb"),
                                stderr=open(s.path("listener.log"), "wb"), preexec_fn=die_with_parent)
    s.helpers.append(listener)

    def lines():
        with open(log, encoding="utf-8") as f:
            return f.read().splitlines()
    wait_until("the listener to register", lambda: "ready" in lines(), START_TIMEOUT)

    def events():
        return [json.loads(line) for line in lines() if line.startswith("{")]
    return events


def start_session_bus(s):
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                              env=s.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              preexec_fn=die_with_parent)
    s.helpers.append(daemon)
    address = daemon.stdout.readline().decode().strip()
    if not address:
        raise Failure("the session bus gave no address")
    s.env["DBUS_SESSION_BUS_ADDRESS"] = address


def case_latelistener(s):
    """A screen reader started while the program runs (its listener registered
    after the window shows) hears typing, as a QPlainTextEdit's would be heard."""
    switch_accessibility_on(s)
    for program, title in [(s.program, TITLE), (PEER, PEER_TITLE)]:
        name = os.path.basename(program)
        with step(name):
            s.start(program=program, title=title)
            events = start_listener(s, name, late=True)
            s.click_editor()
            s.type("abc")
            def heard():
                s.expect_running()
                return [e["text"] for e in events() if e["type"] == "object:text-changed:insert"] == list("abc")
            try:
                wait_until("three inserts heard", heard)
            except Failure:
                raise Failure(f"heard {events()[-8:]}") from None
            s.stop()


class Probe:
    """Reads the editors' text, caret and selection over the accessibility
    bus, as a screen reader does: the same reading for the program and for
    the peer, with no key of either pressed to get it."""

    def __init__(self, s):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "atspi_probe.py")],
                                     env=s.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(s.path("probe.log"), "wb"), preexec_fn=die_with_parent)
        s.helpers.append(self.proc)

    def read(self, program, offset=None):
        self.proc.stdin.write((program + ("" if offset is None else f" {offset}") + "\n").encode())
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        if not ready:
            raise Failure(f"the accessibility bus gave no answer about {program} within {TIMEOUT:.0f} s")
        answer = json.loads(self.proc.stdout.readline())
        return None if answer is None or "error" in answer else answer

    def settled(self, program, quiet=0.3):
        """The state once it has stayed the same for `quiet` seconds: the keys
        and clicks sent are then taken. A state that changes later still is
        caught by the second, longer look a difference gets."""
        last, since = None, time.monotonic()
        def steady():
            nonlocal last, since
            now = self.read(program)
            if now is None or now != last:
                last, since = now, time.monotonic()
                return None
            return now if time.monotonic() - since >= quiet else None
        return wait_until(f"{program}'s editor to settle", steady)


# Texts both editors start from: record lines, a long line that wraps over
# several rows, short lines with empty ones, and one short line.
DIFFERENTIAL_TEXTS = [
    "Иванов Иван     Ivanov        5  4  3\nПетров Пётр     Petrov        3  5  4\nVolkov V.       Volkov        4  4  4\n",
    ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma "
     "tau upsilon phi chi psi omega " * 3).strip() + "\nend",
    "one\n\ntwo three\nfour\n\n\nfive six seven\n",
    "word",
]

# Where both editors' text rows are, in window coordinates (below the menu
# bar, left of the scroll bar).
EDIT_AREA = (6, 32, 1100, 615)

KEYS = ["Left", "Right", "Up", "Down", "Home", "End", "ctrl+Home", "ctrl+End", "ctrl+Left", "ctrl+Right",
        "shift+Left", "shift+Right", "shift+Up", "shift+Down", "shift+Home", "shift+End", "ctrl+shift+Right",
        "Prior", "Next", "shift+Prior", "shift+Next", "Return", "BackSpace", "Delete", "ctrl+z", "ctrl+shift+z",
        "ctrl+a", "ctrl+c", "ctrl+x", "ctrl+v", "ctrl+BackSpace", "ctrl+Delete"]
# Non-ASCII letters only from the keys add_cyrillic_keys lays out: xdotool
# would rebind a spare key for any other, and a letter may get lost.
LETTERS = "abc xyz" + "жёяЖ"


def random_action(rng):
    """One user action, as data that can be printed and played again."""
    x = lambda: rng.randint(EDIT_AREA[0], EDIT_AREA[2])
    y = lambda: rng.randint(EDIT_AREA[1], EDIT_AREA[3]) if rng.random() < 0.3 else rng.randint(EDIT_AREA[1], 200)
    kind = rng.choices(["key", "type", "click", "double", "triple", "shift-click", "drag", "middle"],
                       [30, 20, 10, 5, 4, 5, 10, 4])[0]
    if kind == "key":
        return ["key", rng.choice(KEYS)]
    if kind == "type":
        return ["type", "".join(rng.choice(LETTERS) for _ in range(rng.randint(1, 4)))]
    if kind == "drag":
        return ["drag", x(), y(), x(), y()]
    return [kind, x(), y()]


def resolve(s, probe, name, action):
    """An action whose points are given as characters ({"char": N}: the
    middle of character N; "dx", "dy" move it; {"below": true}: under the
    text's last row) in the window's coordinates of this editor."""
    kind, *args = action
    if not any(isinstance(a, dict) for a in args):
        return action
    left, top, _, _ = s.geometry(s.window)
    points = []
    for a in args:
        if not isinstance(a, dict):
            points.append(a)
            continue
        if a.get("below"):
            points += [EDIT_AREA[2] // 2, EDIT_AREA[3] - 10]
            continue
        answer = wait_until(f"where character {a['char']} is", lambda: probe.read(name, a["char"]))
        x, y, w, h = answer["extents"]
        points += [x - left + w // 2 + a.get("dx", 0), y - top + h // 2 + a.get("dy", 0)]
    return [kind, *points]


def play(s, action):
    kind, *args = action
    w = str(s.window)
    # Clicks apart from each other by more than the double-click time, as a
    # user's separate clicks are: how the input is timed, not a wait.
    gap = ["sleep", "0.45"]
    if kind == "key":
        s.key(args[0])
    elif kind == "type":
        s.x("xdotool", "type", "--delay", "10", args[0])
    elif kind in ("click", "double", "triple", "middle"):
        repeat = {"click": 1, "double": 2, "triple": 3, "middle": 1}[kind]
        s.x("xdotool", "mousemove", "--window", w, str(args[0]), str(args[1]),
            "click", "--repeat", str(repeat), "--delay", "60", "2" if kind == "middle" else "1", *gap)
    elif kind == "shift-click":
        s.x("xdotool", "mousemove", "--window", w, str(args[0]), str(args[1]), "keydown", "shift", "click", "1",
            "keyup", "shift", *gap)
    elif kind == "drag":
        x0, y0, x1, y1 = args
        steps = []
        for i in range(1, 9):
            steps += ["mousemove", "--window", w, str(x0 + (x1 - x0) * i // 8), str(y0 + (y1 - y0) * i // 8),
                      "sleep", "0.03"]
        s.x("xdotool", "mousemove", "--window", w, str(x0), str(y0), "mousedown", "1", "sleep", "0.05",
            *steps, "mouseup", "1", *gap)


def run_in(s, probe, program, title, name, text, actions, quiet):
    source = s.path("start.txt")
    write(source, text.encode())
    # A home of its own each time: no recovery journal of the run before.
    home = tempfile.mkdtemp(prefix="home-", dir=s.dir)
    s.env["HOME"] = home
    # Another program's text in the X selection, for the middle clicks before
    # the editor selects anything: QPlainTextEdit 6.4 dies of a middle click
    # when the selection has no owner.
    # The clipboard too holds another program's text.
    for selection, held in [("primary", "mid ж\nline"), ("clipboard", "clip")]:
        holder = subprocess.Popen(["xclip", "-quiet", "-selection", selection, "-i"], env=s.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  preexec_fn=die_with_parent)
        s.helpers.append(holder)
        holder.stdin.write(held.encode())
        holder.stdin.close()
        wait_until(f"the X {selection} to hold the other program's text",
                   lambda: subprocess.run(["xclip", "-o", "-selection", selection], env=s.env, capture_output=True,
                                          timeout=TIMEOUT).stdout == held.encode())
    s.start(source, title=title if title else source, program=program, click=False)
    wait_until(f"{name} on the accessibility bus", lambda: probe.read(name))
    played = []
    for i, action in enumerate(actions):
        try:
            s.expect_running()
        except Failure as e:
            raise Failure(f"{name}, after {actions[:i]} on {text!r}: {e}") from None
        played.append(resolve(s, probe, name, action))
        play(s, played[-1])
    state = probe.settled(name, quiet)
    return played, state


LONG_LINE = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma "
             "tau upsilon phi chi psi omega " * 6).strip()

# Sequences that once differed, minimised: played first, each by its name.
FOUND_SEQUENCES = [
    ("a selection dropped inside itself", "one two three four",
     [["double", {"char": 5}], ["drag", {"char": 4, "dx": -6}, {"char": 6, "dx": 6}]]),
    ("a selection that ends the text dropped below it", "one two\nthree four",
     [["double", {"char": 15}], ["drag", {"char": 15}, {"below": True}]]),
    ("a word moved by drag and drop, a letter typed, one undo", "one two three four",
     [["double", {"char": 5}], ["drag", {"char": 5}, {"char": 17, "dx": 12}], ["type", "x"], ["key", "ctrl+z"]]),
    ("Shift+PgUp after a middle click into a long wrapped line", LONG_LINE,
     [["middle", {"char": 300}], ["key", "shift+Prior"]]),
    ("Shift+PgUp after a middle click into a long wrapped line, lower", "one\n" + LONG_LINE,
     [["middle", {"char": 500}], ["key", "shift+Prior"]]),
    ("Shift+PgUp after a middle click, near its end", LONG_LINE + "\n" + LONG_LINE,
     [["middle", {"char": 900}], ["key", "shift+Prior"]]),
    # Not here: a triple click on the first line, Ctrl+V, a middle click below
    # the text, Return, two undos. QPlainTextEdit makes a Return typed on an
    # empty line two undo steps, the second of which changes nothing, so its
    # second undo keeps the middle click's text; the view's Return is one step.
    ("a triple click on the last line, Ctrl+V, a middle click below the text, Return, two undos",
     "one two\nthree four",
     [["triple", {"char": 10}], ["key", "ctrl+v"], ["middle", {"below": True}], ["key", "Return"],
      ["key", "ctrl+z"], ["key", "ctrl+z"]]),
]


def case_differential(s):
    """Random keys, typing and mouse on real X input, in the program and in a
    bare QPlainTextEdit set up the same way: the same text, caret and
    selection after each sequence. Replay one with E2E_SEED and E2E_ONLY."""
    switch_accessibility_on(s)
    probe = Probe(s)
    seed = int(os.environ.get("E2E_SEED", "31"))
    count = int(os.environ.get("E2E_SEQUENCES", "24"))
    only = os.environ.get("E2E_ONLY")
    rng = random.Random(seed)
    differences = []
    sequences = [(f"found {i}: {name}", text, actions) for i, (name, text, actions) in enumerate(FOUND_SEQUENCES)]
    for index in range(count):
        text = DIFFERENTIAL_TEXTS[index % len(DIFFERENTIAL_TEXTS)]
        sequences.append((str(index), text, [random_action(rng) for _ in range(rng.randint(6, 16))]))
    if only is not None:
        sequences = [q for q in sequences if q[0].split(":")[0] in only.split(",")]
    def both(text, actions, quiet):
        states = []
        for program, title, name in [(s.program, None, "project1"), (PEER, PEER_TITLE, os.path.basename(PEER))]:
            # Characters are found in the program's window; the peer gets
            # the same points.
            actions, state = run_in(s, probe, program, title, name, text, actions, quiet)
            states.append(state)
            s.stop()
            for helper in s.helpers:
                if helper.args[:1] == ["xclip"] and helper.poll() is None:
                    helper.terminate()
        return actions, states

    for index, text, actions in sequences:
        actions, (ours, theirs) = both(text, actions, 0.3)
        if ours != theirs:
            # Played once more, each state read only after two quiet seconds,
            # before it is called a difference: a busy machine may have held
            # back a key.
            actions, (ours, theirs) = both(text, actions, 2.0)
        if os.environ.get("E2E_VERBOSE"):
            print(f"sequence {index}: {json.dumps(actions, ensure_ascii=False)}\n  -> {json.dumps(ours, ensure_ascii=False)}",
                  flush=True)
        if ours != theirs:
            differences.append(index)
            print(f"DIFFERENCE in sequence {index} (E2E_SEED={seed} E2E_ONLY={index.split(':')[0]!r}):\n"
                  f"  text    {text!r}\n  actions {json.dumps(actions, ensure_ascii=False)}\n"
                  f"  program {json.dumps(ours, ensure_ascii=False)}\n"
                  f"  peer    {json.dumps(theirs, ensure_ascii=False)}", flush=True)
    print(f"{len(sequences)} sequences played ({len(FOUND_SEQUENCES)} found before, the rest random), "
          f"{len(differences)} differ", flush=True)
    if differences:
        raise Failure(f"sequences {differences} differ from QPlainTextEdit")


def start_weston(s):
    """Weston on the session's X server with its on-screen keyboard as the
    input method, and an output little larger than the programs' windows, so
    that the middle of weston's X window is in the editor wherever weston
    places a window. The programs run as Wayland clients, clicked through
    weston's X window. Returns that window."""
    config = s.path("weston.ini")
    with open(config, "w") as f:
        f.write("[core]\nidle-time=0\n[shell]\npanel-position=none\n"
                "[input-method]\npath=/usr/libexec/weston-keyboard\n")
    s.helpers.append(subprocess.Popen(
        ["weston", "--backend=x11-backend.so", "--socket=wayland-e2e",
         "--width=1180", "--height=700", f"--config={config}"], env=s.env,
        stdout=open(s.path("weston.log"), "wb"), stderr=subprocess.STDOUT, preexec_fn=die_with_parent))
    socket = os.path.join(s.env["XDG_RUNTIME_DIR"], "wayland-e2e")
    wait_until("weston's socket", lambda: os.path.exists(socket), START_TIMEOUT)
    found = wait_until("weston's window", lambda: s.x("xdotool", "search", "--onlyvisible", "--class", "^weston",
                                                       check=False).split(), START_TIMEOUT)
    return found[0]


def wayland_log(s):
    # WAYLAND_DEBUG=1: libwayland prints every request and event of the client.
    with open(s.app_log, encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def keyboard_surface(s):
    """The surface that has the keyboard, by the client's last wl_keyboard
    enter or leave."""
    surface = None
    for line in wayland_log(s):
        if "wl_keyboard@" in line and ".enter(" in line:
            surface = re.search(r"wl_surface@(\d+)", line).group(1)
        elif "wl_keyboard@" in line and ".leave(" in line:
            surface = None
    return surface


def case_wayland(s):
    """On Wayland (weston): a click into the editor turns the input method on
    (the text input is activated for its surface), as for a QPlainTextEdit;
    after Ctrl+G and Return the keyboard and the caret are the editor's again."""
    switch_accessibility_on(s)
    probe = Probe(s)
    weston = start_weston(s)
    s.env.update(QT_QPA_PLATFORM="wayland", WAYLAND_DISPLAY="wayland-e2e", WAYLAND_DEBUG="1")
    source = s.path("lines.txt")
    write(source, b"one\ntwo\nthree\n")
    for program, name in [(PEER, os.path.basename(PEER)), (s.program, "project1")]:
        with step(f"{name}: a click turns the input method on"):
            s.app_log = s.path(f"{name}.log")
            s.app = subprocess.Popen([program, source], cwd=s.dir, env=s.env, stdin=subprocess.DEVNULL,
                                     stdout=open(s.app_log, "wb"), stderr=subprocess.STDOUT,
                                     preexec_fn=die_with_parent)
            wait_until(f"{name} on the accessibility bus", lambda: probe.read(name), START_TIMEOUT)
            main = wait_until("the keyboard on the main window", lambda: keyboard_surface(s))
            s.x("xdotool", "mousemove", "--window", weston, "590", "350", "click", "1")
            def activated():
                s.expect_running()
                return any(re.search(rf"zwp_text_input_v1@\d+\.activate\(wl_seat@\d+, wl_surface@{main}\)", line)
                           for line in wayland_log(s))
            wait_until("the text input activated for the editor's surface", activated)
        if name == "project1":
            with step("Ctrl+G, Return: the keyboard back in the editor"):
                s.key("ctrl+Home", "ctrl+g")
                wait_until("the dialog to have the keyboard", lambda: keyboard_surface(s) not in (None, main))
                s.key("ctrl+a", "2", "Return")
                wait_until("the main window to have the keyboard again", lambda: keyboard_surface(s) == main)
                s.key("Y")
                wait_until("the letter typed at line 2",
                           lambda: (probe.read(name) or {}).get("text") == "one\nYtwo\nthree\n")
        s.stop()


def case_inputmethod(s):
    """A Hangul input method (ibus): the pre-edit is drawn as the input method formats it, then committed."""
    start_session_bus(s)
    s.helpers.append(subprocess.Popen(["ibus-daemon", "--xim", "--replace", "--panel=disable"], env=s.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      preexec_fn=die_with_parent))
    engine = ["ibus", "engine", "hangul"]
    wait_until("ibus to take the Hangul engine",
               lambda: subprocess.run(engine, env=s.env, capture_output=True, timeout=TIMEOUT).returncode == 0,
               START_TIMEOUT)
    s.env["QT_IM_MODULE"] = "ibus"
    s.start()
    # The editor's first text row, below the menu bar, two characters wide.
    row = (2, 24, 100, 40)
    blank = dark_pixels(s.display, s.window, *row)
    s.x(*engine)
    s.key("Hangul")  # from Latin letters to Hangul
    s.key("g", "k", "s")  # 한, still being composed
    # ibus-hangul draws the syllable it composes in reverse video: a block of
    # dark pixels where committed text has only the strokes of its glyphs.
    try:
        preedit = wait_until("the pre-edit drawn in reverse video",
                             lambda: (n := dark_pixels(s.display, s.window, *row)) > blank + 300 and n)
    except Failure:
        raise Failure(f"the pre-edit shows {dark_pixels(s.display, s.window, *row)} dark pixels, "
                      f"the empty row {blank}") from None
    s.key("space")  # commits it
    wait_until("the committed text drawn plainly",
               lambda: dark_pixels(s.display, s.window, *row) < preedit // 2)
    expect_editor(s, "한 ")
    s.key("Hangul")  # back to Latin letters: the menu's keys are the program's again
    s.menu("Выход")
    s.answer(CONFIRMATION, "alt+n")
    s.expect_exit(0)


def case_accessibility(s):
    """With a screen reader listening, typing, Открыть and Выбор по маске go on, and the events carry the text."""
    events = start_accessibility_bus(s)
    s.start()

    def heard(what, kind, detail1, text):
        def found():
            s.expect_running()
            # A text change counts its text in UTF-16 units, as the text interface does.
            units = None if text is None else len(text.encode("utf-16-le")) // 2
            return any(e["type"] == kind and e["detail1"] == detail1 and e["text"] == text
                       and (units is None or e["detail2"] == units) for e in events())
        try:
            wait_until(what, found)
        except Failure:
            raise Failure(f"{what}: heard {events()[-8:]}") from None

    with step("typing and Backspace"):
        s.type("яb")
        heard("the first key", "object:text-changed:insert", 0, "я")
        heard("the second key", "object:text-changed:insert", 1, "b")
        s.key("BackSpace")
        heard("the Backspace", "object:text-changed:delete", 1, "b")
        heard("the caret after it", "object:text-caret-moved", 1, None)
    source = s.path("records.txt")
    write(source, MASK_SOURCE)
    with step("Открыть"):
        s.menu("Открыть")
        s.answer(CONFIRMATION, "alt+n")
        s.choose_file(OPEN_DIALOG, source)
        s.expect_title(source)
        heard("the loaded text", "object:text-changed:insert", 0,
              MASK_SOURCE.decode().replace("\r\n", "\n"))
    with step("Выбор по маске"):
        s.menu("Выбор по маске")
        s.answer(MASK_DIALOG, "Return")  # the default mask
        selected = "".join(MASK_LINES[j].decode() + "\n" for j in MASK_CASES[0][2])
        heard("the selected records", "object:text-changed:insert", 0, selected)
    s.expect_running()
    s.menu("Выход")
    s.answer(CONFIRMATION, "alt+n")
    s.expect_exit(0)


def case_findbar(s):
    """With a screen reader listening, the find bar's field is heard when it first opens, and its notes as the
    field's description."""
    events = start_accessibility_bus(s, "focus:", "object:state-changed:focused",
                                     "object:property-change:accessible-description")
    s.start()

    def heard(what, found):
        try:
            wait_until(what, lambda: s.expect_running() or any(found(e) for e in events()))
        except Failure:
            raise Failure(f"{what}: heard {events()[-8:]}") from None

    def described(text):
        return lambda e: e["type"].startswith("object:property-change:accessible-description") and \
            e.get("description") == text

    s.type("one two one")
    s.key("ctrl+Home")
    with step("Ctrl+F"):
        s.key("ctrl+f")
        heard("the field focused", lambda e: e.get("name") == "Найти" and (
            e["type"].startswith("focus") or (e["type"].startswith("object:state-changed:focused")
                                              and e["detail1"] == 1)))
    with step("the notes"):
        s.type("one")
        heard("the count", described("1 из 2"))
        s.key("F3", "F3")
        heard("the wrap", described("Поиск продолжен с начала, 1 из 2"))
        s.type("x")
        heard("none found", described("Не найдено"))
    s.key("Escape")
    s.menu("Выход")
    s.answer(CONFIRMATION, "alt+n")
    s.expect_exit(0)


# What Orca says, as its debug file writes it: SPEECH OUTPUT: 'text' {...}
SPOKEN = re.compile(r"SPEECH OUTPUT: '(.*)'\s*\{'established'")


def start_orca(s, tag):
    """Orca on the session's accessibility bus (tests/e2e/orca_run.py):
    returns the process and a function that gives what it has said so far."""
    log = s.path(f"orca-{tag}.log")
    orca = subprocess.Popen(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "orca_run.py"), log],
                            env=s.env, stdout=open(s.path(f"orca-{tag}.out"), "wb"), stderr=subprocess.STDOUT,
                            preexec_fn=die_with_parent)
    s.helpers.append(orca)

    def said():
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                return SPOKEN.findall(f.read())
        except FileNotFoundError:
            return []

    def started():
        if orca.poll() is not None:
            raise Skipped(f"Orca ended at start with code {orca.returncode}; see {s.path(f'orca-{tag}.out')}")
        return said()  # its first words: the screen reader is on
    wait_until("Orca to start", started, START_TIMEOUT)
    return orca, said


def case_orca(s):
    """Orca itself: the find bar's field is spoken at the first Ctrl+F and its
    notes as they come; an Orca started again while the program runs speaks
    what is typed, echoed from the text's changes."""
    if subprocess.run(["/usr/bin/python3", "-c", "import orca.orca"], env=s.env, capture_output=True).returncode:
        raise Skipped("Orca is not installed (scripts/packages.sh installs it)")
    switch_accessibility_on(s)
    orca, said = start_orca(s, "first")

    def heard(what, after, found):
        try:
            return wait_until(what, lambda: s.expect_running() or any(found(t) for t in said()[after:]))
        except Failure:
            raise Failure(f"{what}: Orca said {said()[after:][-10:]}") from None

    def window_spoken(after):
        # The window's name, then the editor's focus.
        def spoken():
            lines = said()[after:]
            return any(TITLE in t for t in lines[:-1])
        try:
            wait_until("Orca to speak the window and its focus", lambda: s.expect_running() or spoken())
        except Failure:
            raise Failure(f"the window: Orca said {said()[after:][-10:]}") from None

    s.start()
    window_spoken(0)
    probe = Probe(s)
    s.type("one two one")
    # Each key waits for Orca's word on it, but a shortcut overtakes keys
    # still waiting: Ctrl+F only once the text is in.
    wait_until("the text typed", lambda: (probe.read("project1") or {}).get("text") == "one two one")
    s.key("ctrl+Home")
    with step("Ctrl+F"):
        mark = len(said())
        s.key("ctrl+f")
        heard("the field spoken", mark, lambda t: "Найти" in t)
    with step("the notes"):
        def selected(at):
            wait_until(f"{at} selected", lambda: (probe.read("project1") or {}).get("selections") == [at])
        s.type("one")
        selected([0, 3])
        s.key("F3")
        selected([8, 11])
        mark = len(said())
        s.key("F3")
        heard("the wrap spoken", mark, lambda t: "Поиск продолжен с начала" in t)
        mark = len(said())
        s.type("x")
        heard("none found spoken", mark, lambda t: "Не найдено" in t)
    s.key("Escape")
    with step("Orca started again"):
        orca.terminate()
        try:
            orca.wait(10)
        except subprocess.TimeoutExpired:  # it may take long to leave
            orca.kill()
            orca.wait()
        orca, said = start_orca(s, "again")
        window_spoken(0)
        # A letter at a time, each once the one before is spoken: Orca skips
        # a text change when a newer one of the same object waits behind it.
        for letter in "def":
            mark = len(said())
            s.type(letter)
            try:
                wait_until(f"{letter!r} spoken", lambda: s.expect_running() or letter in {t.strip() for t in said()[mark:]})
            except Failure:
                raise Failure(f"typing: Orca said {said()[mark:][-10:]}") from None
    s.menu("Выход")
    s.answer(CONFIRMATION, "alt+n")
    s.expect_exit(0)


def journal_files(s):
    """The recovery journals in the program's state folder (under the session's home)."""
    folder = os.path.join(s.env["HOME"], ".local", "state", "project1")
    if not os.path.isdir(folder):
        return []
    return sorted(n for n in os.listdir(folder) if n.endswith(".journal"))


# How long the journal's typist may take for the pieces it needs.
TYPING_TIMEOUT = 300.0


def case_journal(s):
    """Killed (SIGKILL) at a random moment while typing, in several rounds: each
    next start asks to bring the changes back, and Yes gives back everything
    typed up to about a second before the kill; the save afterwards writes it,
    and no journal is left."""
    source = s.path("records.txt")
    original = "Иванов Иван     Ivanov        5  4  3\r\nПетров\r\n".encode()
    write(source, original)
    text = original.decode().replace("\r\n", "\n")
    rng = random.Random(26)
    s.start(source, title=source)
    for round_ in range(4):
        with step(f"round {round_ + 1}"):
            s.click_editor()
            s.key("ctrl+End")
            chunks = [f" ж{round_}.{i}" for i in range(1000)]
            sent = []  # when xdotool had handed each chunk to the server
            stop = threading.Event()

            def typing():
                for chunk in chunks:
                    if stop.is_set():
                        break
                    # Not checked: the piece on its way at the kill may find no window.
                    s.x("xdotool", "type", "--delay", "5", chunk, check=False)
                    sent.append(time.monotonic())

            typist = threading.Thread(target=typing)
            typist.start()
            try:
                # A random moment, but not before enough has been typed to
                # prove something: on a busy machine each xdotool is slow.
                time.sleep(rng.uniform(1.5, 3.5))
                wait_until("ten pieces typed before the kill", lambda: len(sent) >= 10, TYPING_TIMEOUT)
                s.app.kill()
                killed = time.monotonic()
                s.app.wait()
            finally:
                stop.set()
                typist.join()
            print(f"round {round_ + 1}: {len(sent)} pieces typed before the kill, "
                  f"{(sent[-1] - sent[0]) / max(len(sent) - 1, 1):.3f} s each")
            sure = text + "".join(chunks[i] for i, at in enumerate(sent) if at <= killed - 1.0)
            # The piece on its way at the kill may have come in part.
            at_most = text + "".join(chunks[:len(sent) + 1])
            if not journal_files(s):
                raise Failure("the killed program left no journal")

            s.start(source, title=source, click=False)
            s.answer(CONFIRMATION, "Return")  # &Yes
            s.expect_title(source)
            got = s.editor_text()
            if not got.startswith(sure):
                raise Failure(f"lost what was typed more than a second before the kill: "
                              f"{len(got)} characters back, at least {len(sure)} expected; "
                              f"ends {got[-40:]!r}, expected up to {sure[-40:]!r}")
            if not at_most.startswith(got):
                raise Failure(f"brought back what was never typed: ends {got[-40:]!r}")
            text = got
    with step("saved, then Выход: no journal left"):
        target = s.path("saved.txt")
        s.save_as(target)
        expect_bytes(target, text.replace("\n", "\r\n").encode())
        wait_until("the journal to go after the save", lambda: not journal_files(s))
        s.menu("Выход")
        s.expect_exit(0)
        if journal_files(s):
            raise Failure(f"journals left after Выход: {journal_files(s)}")


def case_foreignstate(s):
    """A state folder another user made first and left open to all (the state
    home in a shared sticky folder, as /tmp), holding a journal of theirs that
    anybody may write: the program offers nothing of it, writes no journal of
    its own there, and says once that changes are not protected."""
    if os.geteuid() != 0:
        print("skipped: needs root, to be another user as well")
        return
    other = 65534  # nobody
    source = s.path("records.txt")
    write(source, "Иванов Иван     Ivanov        5  4  3\r\n".encode())
    with step("a journal of a killed program, to plant"):
        own = s.path("own-state")
        s.env["XDG_STATE_HOME"] = own
        s.start(source, title=source)
        s.type("planted")
        state = os.path.join(own, "project1")
        # The folder itself comes with the first journal.
        wait_until("a journal", lambda: os.path.isdir(state) and any(n.endswith(".journal") for n in os.listdir(state)))
        s.app.kill()
        s.app.wait()
        journal = [n for n in os.listdir(os.path.join(own, "project1")) if n.endswith(".journal")][0]
    shared = tempfile.mkdtemp(prefix="e2e-shared-", dir="/tmp")
    try:
        os.chmod(shared, 0o1777)
        folder = os.path.join(shared, "project1")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        os.chown(folder, other, other)
        planted = os.path.join(folder, journal)
        shutil.copyfile(os.path.join(own, "project1", journal), planted)
        os.chown(planted, other, other)
        os.chmod(planted, 0o666)
        planted_bytes = open(planted, "rb").read()
        with step("started on the other user's folder"):
            s.env["XDG_STATE_HOME"] = shared
            s.start(source, title=source, click=False)
            s.answer(MESSAGE, "Return")
            if s.find(CONFIRMATION):
                raise Failure("the other user's journal was offered")
            s.click_editor()
            s.key("ctrl+Home")
            s.type("mine")
            s.save_as(s.path("saved.txt"))
            expect_bytes(s.path("saved.txt"), "mineИванов Иван     Ivanov        5  4  3\r\n".encode())
            s.menu("Выход")
            s.expect_exit(0)
        if sorted(os.listdir(folder)) != [journal]:
            raise Failure(f"the program wrote into the other user's folder: {sorted(os.listdir(folder))}")
        if open(planted, "rb").read() != planted_bytes:
            raise Failure("the other user's journal was changed")
    finally:
        shutil.rmtree(shared, ignore_errors=True)


def case_find(s):
    """Ctrl+F, typing, F3, Esc: the match selected in the editor; Ctrl+G to a line."""
    s.start()
    source, target = s.path("records.txt"), s.path("found.txt")
    lines = list(SORT_RECORDS)
    write(source, b"".join(r + b"\r\n" for r in lines))
    s.open(source)
    s.click_editor()
    with step("find"):
        # "Volkov V." holds its key word Volkov too: F3 goes on to it.
        s.key("ctrl+Home", "ctrl+f")
        s.type("volkov")
        s.key("F3", "Escape")
        s.type("X")  # over the match, in the editor again
        lines[3] = lines[3][:16] + b"X" + lines[3][16 + len("Volkov"):]
    with step("go to a line"):
        s.key("ctrl+g")
        dialog = s.dialog(GO_TO_LINE)
        s.key("ctrl+a")
        s.type("2")
        s.key("Return")
        s.wait_closed(dialog, GO_TO_LINE)
        s.type("Y")
        lines[1] = b"Y" + lines[1]
    s.save_as(target)
    expect_bytes(target, b"".join(r + b"\r\n" for r in lines))
    s.menu("Выход")
    s.expect_exit(0)


def case_badrecord(s):
    """Сортировка при выводе stops at a line it cannot score: after the report,
    that line is selected in the editor, so typing replaces it."""
    s.start()
    source, target, saved = s.path("records.txt"), s.path("sorted.txt"), s.path("mended.txt")
    lines = list(SORT_RECORDS)
    lines[6] = lines[6][:33] + b"o" + lines[6][34:]  # the second score a letter
    write(source, b"".join(r + b"\r\n" for r in lines))
    s.open(source)
    s.menu("Сортировка при выводе")
    s.choose_file(SAVE_DIALOG, target)
    s.answer(MESSAGE, "Return")
    s.type("Z")
    lines[6] = b"Z"
    s.save_as(saved)
    expect_bytes(saved, b"".join(r + b"\r\n" for r in lines))
    s.menu("Выход")
    s.expect_exit(0)


def case_overwrite(s):
    """Insert, then a digit typed over the second score of a record whose name
    is Cyrillic (two bytes a letter): the score's one byte is replaced, every
    other byte stays, and typing at the line's end goes before its CR LF."""
    s.start()
    source, saved = s.path("records.txt"), s.path("overwritten.txt")
    lines = [record("Petrov", "Volkov", (1, 2, 3)), record("Иванов", "Vilkovo", (7, 8, 9)),
             record("Sidorov", "Zorin", (4, 5, 6))]
    write(source, b"".join(r + b"\r\n" for r in lines))
    s.open(source)
    s.click_editor()
    # Line 2, onto its second score: 27 characters in, at byte 34.
    s.key("ctrl+Home", "Down", "Home", *(["Right"] * 27))
    s.key("Insert")
    s.type("5")
    s.key("End")
    s.type("!")
    s.key("Insert")  # off again: typing inserts
    s.key("Home")
    s.type("#")
    lines[1] = b"#" + lines[1][:33] + b"5" + lines[1][34:] + b"!"
    s.save_as(saved)
    expect_bytes(saved, b"".join(r + b"\r\n" for r in lines))
    s.menu("Выход")
    s.expect_exit(0)


# The file: 448 MiB, where the program holds 140 to 170 MB once it shows it,
# so four to five times what it may take beyond that. The limit is either
# the program's data segment (RLIMIT_DATA, through prlimit), or a memory
# cgroup, which counts the file's pages the program reads too (the page
# cache it fills is charged to it, and taken back under the limit).
LARGE_LIMIT = 256 << 20
LARGE_FILE_BLOCKS = 448  # of about 1 MiB of records each


def memory_cgroup(limit):
    """A new memory cgroup of `limit` bytes, swap included (v2, or v1), or
    None where none can be made here (no root, a read-only hierarchy)."""
    name = f"project1-e2e.{os.getpid()}"
    tries = []
    try:
        with open("/sys/fs/cgroup/cgroup.subtree_control") as f:
            if "memory" in f.read().split():
                tries.append((f"/sys/fs/cgroup/{name}", ["memory.max"], ["memory.swap.max"]))
    except OSError:
        pass
    if os.path.exists("/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        tries.append((f"/sys/fs/cgroup/memory/{name}", ["memory.limit_in_bytes"], ["memory.memsw.limit_in_bytes"]))
    for path, limits, swaps in tries:
        try:
            os.mkdir(path)
        except OSError:
            continue
        try:
            for file in limits:
                with open(os.path.join(path, file), "w") as f:
                    f.write(str(limit))
            for file in swaps:  # without swap accounting the limit is RAM alone
                try:
                    with open(os.path.join(path, file), "w") as f:
                        f.write("0" if file == "memory.swap.max" else str(limit))
                except OSError:
                    pass
            return path
        except OSError:
            os.rmdir(path)
    return None


def remove_cgroup(path):
    """Ends what is left in it (a session bus the program launched for
    itself) and removes it; a process that just ended may not have left yet."""
    def removed():
        try:
            with open(os.path.join(path, "cgroup.procs")) as f:
                for pid in f.read().split():
                    try:
                        os.kill(int(pid), signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            os.rmdir(path)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            return False
    wait_until(f"the cgroup {path} removed", removed)


def large_file(s):
    """448 MiB of records, out of the page cache (so that a cgroup is charged
    for what the program reads of it); returns the path, the block and its lines."""
    block_lines = []
    size = 0
    while size < 1 << 20:
        i = len(block_lines)
        line = record(f"P{i}", "Volkov" if i % 3 else "Petrov", (i % 10, i // 10 % 10, i // 100 % 10))
        block_lines.append(line)
        size += len(line) + 2
    block = b"".join(line + b"\r\n" for line in block_lines)
    source = s.path("large.txt")
    with open(source, "wb") as f:
        for _ in range(LARGE_FILE_BLOCKS):
            f.write(block)
        f.flush()
        os.fsync(f.fileno())
        os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
    return source, block, block_lines


def case_large(s):
    """A file larger than the memory the program may take, under a data-segment
    limit: Открыть, Сортировка при выводе from the file's own bytes, Ctrl+End,
    a typed record, Сохранить как byte for byte."""
    source, block, block_lines = large_file(s)
    s.start(f"--data={LARGE_LIMIT}", s.program, source, title=source, program="prlimit")
    with open(f"/proc/{s.app.pid}/status") as status:
        data = next(line.split()[1] for line in status if line.startswith("VmData:"))
    print(f"large: {LARGE_FILE_BLOCKS * len(block) >> 20} MiB of records, data limit "
          f"{LARGE_LIMIT >> 20} MiB, {data} kB of it in use once shown")
    large_flow(s, source, block, block_lines)


def case_largecgroup(s):
    """The same under a memory cgroup, which counts the page cache the
    program fills; skipped where no memory cgroup can be made."""
    cgroup = memory_cgroup(LARGE_LIMIT)
    if cgroup is None:
        raise Skipped("no memory cgroup can be made here (cgroup v2 with the memory controller, or v1, "
                      "writable by this user)")
    try:
        source, block, block_lines = large_file(s)
        s.start("-c", 'echo $$ >"$0/cgroup.procs" && exec "$@"', cgroup, s.program, source,
                title=source, program="sh")
        large_flow(s, source, block, block_lines)
        used = "memory.max_usage_in_bytes" if "/memory/" in cgroup else "memory.peak"
        try:
            with open(os.path.join(cgroup, used)) as f:
                peak = int(f.read()) >> 20
        except OSError:
            peak = "?"
        print(f"largecgroup: {LARGE_FILE_BLOCKS * len(block) >> 20} MiB of records under the cgroup {cgroup} "
              f"of {LARGE_LIMIT >> 20} MiB; its peak {peak} MiB")
    finally:
        if s.app is not None and s.app.poll() is None:
            s.stop()
        remove_cgroup(cgroup)


def large_flow(s, source, block, block_lines):
    """Сортировка при выводе from the file's own bytes, Ctrl+End, a typed
    record, Сохранить как byte for byte, Выход."""
    saved, target = s.path("saved.txt"), s.path("sorted.txt")
    typed = "Typed".ljust(16) + "Volkov".ljust(14) + "9  9  9"
    s.menu("Сортировка при выводе")
    s.choose_file(SAVE_DIALOG, target)
    s.answer(MESSAGE, "Return")
    with step("sorted"):
        # Equal sums keep their order: each sum's lines of the block, block
        # after block.
        by_sum = {}
        for line in block_lines:
            by_sum.setdefault(sum(line[k] - 48 for k in (30, 33, 36)), []).append(line + b"\r\n")
        with open(target, "rb") as f:
            for total in range(27, -1, -1):
                part = b"".join(by_sum.get(total, []))
                for _ in range(LARGE_FILE_BLOCKS):
                    if f.read(len(part)) != part:
                        raise Failure(f"the sorted file is wrong among the sum {total}")
            if f.read(1):
                raise Failure("the sorted file goes on past its lines")
    s.click_editor()
    s.key("ctrl+End")
    s.type(typed)
    s.save_as(saved)
    with step("saved byte for byte"):
        with open(saved, "rb") as f:
            for _ in range(LARGE_FILE_BLOCKS):
                if f.read(len(block)) != block:
                    raise Failure("the saved file is not the file and the typed record")
            if f.read() != typed.encode():
                raise Failure("the typed record is not at the end of the saved file")
    # A copy of the whole text would take three times the limit: refused in
    # words (under a cgroup memory past the limit would kill instead).
    s.key("ctrl+a")
    s.key("ctrl+c")
    s.answer(MESSAGE, "Return")
    s.expect_running()
    s.menu("Выход")
    s.expect_exit(0)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def status_line(s):
    """What the window's status bar says on the accessibility bus."""
    read = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(__file__), "atspi_statusbar.py"), "project1"],
                          env=s.env, capture_output=True, timeout=TIMEOUT)
    bars = [json.loads(line) for line in read.stdout.decode().splitlines() if line.strip()]
    return bars[0] if len(bars) == 1 else f"status bars heard: {bars}"


def case_status(s):
    """F8 selects the bad score, a typed digit replaces it, Сохранить как
    writes the mended line; the status line says so on the accessibility bus."""
    start_accessibility_bus(s)
    s.start()
    source, saved = s.path("records.txt"), s.path("mended.txt")
    lines = list(SORT_RECORDS)
    lines[6] = lines[6][:33] + b"o" + lines[6][34:]  # the second score a letter
    write(source, b"".join(r + b"\r\n" for r in lines))
    s.open(source)
    s.click_editor()

    def says(what, expected):
        try:
            wait_until(what, lambda: s.expect_running() or status_line(s) == expected)
        except Failure:
            raise Failure(f"{what}: the status line says {status_line(s)!r}, not {expected!r}") from None

    n = len(lines) + 1  # and the empty line after the last break
    with step("the caret's place"):
        s.key("ctrl+Home", "End")
        says("the first line's end", f"Строка 1 из {n}, байт {len(lines[0]) + 1}")
    with step("F8"):
        s.key("F8")
        says("the bad score found", f"Строка 7 из {n}, байт 34 · оценка 2 · \"o\" is an invalid integer"
             f" · выделено: 1 байт · ошибка 1 из 1: \"o\" is an invalid integer")
    with step("a digit over it"):
        s.type("5")
        lines[6] = lines[6][:33] + b"5" + lines[6][34:]
        says("the digit typed", f"Строка 7 из {n}, байт 35")
        s.key("shift+F8")
        says("no bad line left", f"Строка 7 из {n}, байт 35 · ошибок нет")
    s.save_as(saved)
    expect_bytes(saved, b"".join(r + b"\r\n" for r in lines))
    s.menu("Выход")
    s.expect_exit(0)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="the built project1")
    parser.add_argument("--peer", help="the bare QPlainTextEdit set up as the program's window")
    parser.add_argument("case", choices=sorted(CASES))
    args = parser.parse_args()
    global PEER
    PEER = args.peer and os.path.abspath(args.peer)
    for tool in ("Xvfb", "xdotool", "xwininfo", "xprop", "xclip"):
        if not shutil.which(tool):
            print(f"{tool} is missing (scripts/packages.sh installs it)", file=sys.stderr)
            return 1
    # ctest's timeout and Ctrl+C end the case through its clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    started = time.monotonic()
    try:
        with Session(args.program, args.case) as s:
            CASES[args.case](s)
    except Skipped as e:
        print(f"skipped {args.case}: {e}")
        return SKIPPED
    except Failure as e:
        print(f"FAIL {args.case}: {e}", file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        return 1
    print(f"ok {args.case} ({time.monotonic() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
