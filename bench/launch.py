#!/usr/bin/env python3
"""Launches a program on the X display in $DISPLAY and prints, in ms from the
launch, when its window first showed what it shows once idle, when it became
idle, and its peak memory: "<first screen ms> <idle ms> <peak KiB> <peak own
KiB>". The peak is VmHWM, which counts the pages of a mapped file it has
touched; its own memory is what no file backs (RssAnon + RssShmem, the most
seen in its readings), what a memory limit cannot take back.

    launch.py [--timeout SECONDS] COMMAND...
    launch.py [--timeout SECONDS] --no-window COMMAND...

--no-window runs a command that needs no display to its end and prints the
first line it printed, else "<ms> <peak KiB>" (its wall time and VmHWM),
then " <peak own KiB>"; both memories read every 10 ms (not the rusage: a
child of this process would count this interpreter's 14 MiB from before its
exec). One that has not ended within the timeout is killed: "timeout".

Idle: the process's CPU time (utime + stime) unchanged for half a second, the
time taken being that of its last change; its VmHWM is read then.

First screen: the screen is read every 25 ms in one patch of the program's
largest viewable window (found by its _NET_WM_PID), the first lines of the
text in this program and in glogg alike: from 4% to 35% of the window's width
and from 12% to 40% of its height, clear of the menus, the status line, the
scroll bar and the caret on the first line. The first screen is the first
reading equal to the reading at idle, so a status line or scroll bar that
keeps changing while the file is still being indexed does not delay it, and
an empty window does not count. "-" when the patch never showed anything
but one colour.

A process that ends before it is idle prints "exit <status>", or "killed by
signal <n>" (9: as an exceeded cgroup memory limit ends it); one not idle within
the timeout (default 600 s) "timeout". The command may be a wrapper that
execs the program (sh -c '...; exec "$@"', prlimit): the pid stays the same.
Uses libX11 through ctypes, as the end-to-end tests do.
"""
import ctypes
import ctypes.util
import os
import signal
import subprocess
import sys
import tempfile
import time


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


IS_VIEWABLE = 2
Z_PIXMAP = 2
XA_CARDINAL = 6


class Screen:
    def __init__(self):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong] + [ctypes.c_void_p] * 5
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int] + [ctypes.c_void_p] * 3
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        # A window that goes away between two requests is an X error, which
        # would end this process by default.
        self.handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self.handler)
        self.display = x.XOpenDisplay(None)
        if not self.display:
            sys.exit("launch.py: cannot open the display " + os.environ.get("DISPLAY", ""))
        self.root = x.XDefaultRootWindow(self.display)
        self.pid_atom = x.XInternAtom(self.display, b"_NET_WM_PID", False)
        root_attrs = XWindowAttributes()
        x.XGetWindowAttributes(self.display, self.root, ctypes.byref(root_attrs))
        self.size = (root_attrs.width, root_attrs.height)

    def window_of(self, pid):
        """The rectangle of pid's largest viewable top-level window, or None."""
        x, d = self.x, self.display
        root, parent, children, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
        if not x.XQueryTree(d, self.root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                            ctypes.byref(n)):
            return None
        windows = ctypes.cast(children, ctypes.POINTER(ctypes.c_ulong))[:n.value] if n.value else []
        if children:
            x.XFree(children)
        best = None
        for w in windows:
            kind, fmt, items, after, prop = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                             ctypes.c_void_p())
            if x.XGetWindowProperty(d, w, self.pid_atom, 0, 1, False, XA_CARDINAL, ctypes.byref(kind),
                                    ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after),
                                    ctypes.byref(prop)) != 0 or not prop:
                continue
            owner = ctypes.cast(prop, ctypes.POINTER(ctypes.c_ulong))[0] if items.value else -1
            x.XFree(prop)
            if owner != pid:
                continue
            attrs = XWindowAttributes()
            if not x.XGetWindowAttributes(d, w, ctypes.byref(attrs)) or attrs.map_state != IS_VIEWABLE:
                continue
            ox, oy, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
            x.XTranslateCoordinates(d, w, self.root, 0, 0, ctypes.byref(ox), ctypes.byref(oy), ctypes.byref(child))
            if best is None or attrs.width * attrs.height > best[2] * best[3]:
                best = (ox.value, oy.value, attrs.width, attrs.height)
        return best

    def patch(self, window):
        """The bytes of the first-lines patch of a window rectangle."""
        wx, wy, ww, wh = window
        left, top = max(0, wx + ww * 4 // 100), max(0, wy + wh * 12 // 100)
        right, bottom = min(self.size[0], wx + ww * 35 // 100), min(self.size[1], wy + wh * 40 // 100)
        if right <= left or bottom <= top:
            return None
        image = self.x.XGetImage(self.display, self.root, left, top, right - left, bottom - top,
                                 ctypes.c_ulong(-1).value, Z_PIXMAP)
        if not image:
            return None
        got = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        # What XDestroyImage (a macro) does for an image XGetImage made.
        self.x.XFree(image.contents.data)
        self.x.XFree(image)
        return got


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return None


class Peaks:
    """The peak memory of a process as read now and then: VmHWM, and the
    most RssAnon + RssShmem seen."""

    def __init__(self, pid):
        self.pid, self.hwm, self.own = pid, 0, 0

    def read(self):
        got = {}
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    if key in ("VmHWM", "RssAnon", "RssShmem"):
                        got[key] = int(value.split()[0])
        except (OSError, ValueError):
            return
        self.hwm = max(self.hwm, got.get("VmHWM", 0))
        self.own = max(self.own, got.get("RssAnon", 0) + got.get("RssShmem", 0))


def ended(status):
    return f"killed by signal {-status}" if status < 0 else f"exit {status}"


def main():
    args = sys.argv[1:]
    timeout = 600.0
    if args[:1] == ["--timeout"]:
        timeout, args = float(args[1]), args[2:]
    if not args:
        sys.exit(__doc__)
    if args[0] == "--no-window":
        start = time.monotonic_ns()
        with tempfile.TemporaryFile("w+") as output:
            child = subprocess.Popen(args[1:], stdin=subprocess.DEVNULL, stdout=output)
            peaks = Peaks(child.pid)
            while child.poll() is None:
                peaks.read()
                if time.monotonic_ns() - start > timeout * 1e9:
                    child.kill()
                    child.wait()
                    print("timeout")
                    return
                time.sleep(0.01)
            took = (time.monotonic_ns() - start) / 1e6
            output.seek(0)
            said = output.readline().strip()
        if child.returncode:
            print(ended(child.returncode))
        else:
            print(said or "%.1f %d" % (took, peaks.hwm), peaks.own)
        return
    screen = Screen()
    start = time.monotonic_ns()
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    peaks = Peaks(child.pid)
    frames = []  # (ns since start, patch) while it changes
    window = None
    last_ticks, last_change = None, 0
    result = None
    while True:
        now = time.monotonic_ns() - start
        if child.poll() is not None:
            result = ended(child.returncode)
            break
        if now > timeout * 1e9:
            result = "timeout"
            break
        window = screen.window_of(child.pid) or window
        if window:
            got = screen.patch(window)
            if got is not None and (not frames or frames[-1][1] != got):
                frames.append((now, got))
        peaks.read()
        ticks = cpu_ticks(child.pid)
        if ticks != last_ticks:
            last_ticks, last_change = ticks, now
        elif now - last_change >= 500_000_000:
            break
        time.sleep(0.025)
    if result is None:
        peaks.read()
        final = frames[-1][1] if frames else None
        first = "-"
        if final and final != final[:4] * (len(final) // 4):
            first = "%d" % (next(t for t, f in frames if f == final) // 1_000_000)
        result = f"{first} {last_change // 1_000_000} {peaks.hwm} {peaks.own}"
    if child.poll() is None:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(10)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()
    print(result)


if __name__ == "__main__":
    main()
