#!/usr/bin/python3
"""A screen reader's ear: registers for text, caret and selection events on
the accessibility bus, as Orca does, and prints each event of the program
named on the command line as a JSON line. Says "ready" once registered.
With --late it registers only once the program is on the desktop, as a
screen reader started while the program runs does.

Runs under Debian's python3 (python3-pyatspi)."""

import json
import sys
import time

import pyatspi

PROGRAM = sys.argv[1]
LATE = "--late" in sys.argv[2:]


def heard(event):
    try:
        app = event.host_application.name if event.host_application else ""
    except Exception:  # the program may be gone; the listener goes on
        app = ""
    if app != PROGRAM:
        return
    any_data = event.any_data if isinstance(event.any_data, str) else None
    print(json.dumps({"type": event.type, "detail1": event.detail1, "detail2": event.detail2,
                      "text": any_data}), flush=True)


def on_desktop():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            if desktop.getChildAtIndex(i).name == PROGRAM:
                return True
        except Exception:  # an application that just went
            pass
    return False


if LATE:
    # The caller's limit ends the wait; the poll is not a timing assumption.
    while not on_desktop():
        time.sleep(0.05)

for kind in ("object:text-changed", "object:text-caret-moved", "object:text-selection-changed"):
    pyatspi.Registry.registerEventListener(heard, kind)
print("ready", flush=True)
pyatspi.Registry.start()
