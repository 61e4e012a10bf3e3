#!/usr/bin/env python3
"""Runs a test program on an X server of its own, with the xcb platform:

    on_xvfb.py PROGRAM [ARGUMENTS...]

The window tests run offscreen, where there is no X11 selection and the key
bindings are not those of a Linux desktop; the tests of those rules run here
again. Xvfb picks a free display number itself (-displayfd), so that several
of these may run side by side; it goes when the program ends, whichever way.
"""

import os
import select
import signal
import subprocess
import sys
import tempfile
import time


def main():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        # The number, then a line break in a write of its own.
        answer = b""
        deadline = time.monotonic() + 30
        while not answer.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.05)
            if ready:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                answer += chunk
        os.close(read_end)
        number = answer.decode().strip()
        if not number.isdigit():
            print("on_xvfb.py: Xvfb reported no display number", file=sys.stderr)
            return 1
        with tempfile.TemporaryDirectory(prefix="on-xvfb-") as runtime:
            os.chmod(runtime, 0o700)
            env = {k: v for k, v in os.environ.items() if not k.startswith(("QT_QPA_", "WAYLAND"))}
            env.update(DISPLAY=":" + number, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime)
            return subprocess.call(sys.argv[1:], env=env)
    finally:
        xvfb.send_signal(signal.SIGTERM)
        try:
            xvfb.wait(5)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
