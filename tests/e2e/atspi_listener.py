#!/usr/bin/python3
"""A screen reader's ear: registers for text, caret and selection events on
the accessibility bus, as Orca does, and prints each event of the program
named on the command line as a JSON line. Says "ready" once registered.
With --late it registers only once the program is on the desktop, as a
screen reader started while the program runs does.
Event kinds named after the program are heard too, with the role, name and
description of the object they come from.

Runs under Debian's python3 (python3-pyatspi)."""

import json
import sys
import time

import pyatspi

PROGRAM = sys.argv[1]
LATE = "--late" in sys.argv[2:]
# Further event kinds to hear, with the object they come from.
EXTRA = [kind for kind in sys.argv[2:] if kind != "--late"]


def heard(event):
    try:
        app = event.host_application.name if event.host_application else ""
    except Exception:  # the program may be gone; the listener goes on
        app = ""
    if app != PROGRAM:
        return
    any_data = event.any_data if isinstance(event.any_data, str) else None
    line = {"type": event.type, "detail1": event.detail1, "detail2": event.detail2, "text": any_data}
    if any(event.type.startswith(kind) for kind in EXTRA):
        try:
            line.update(role=event.source.getRoleName(), name=event.source.name,
                        description=event.source.description)
        except Exception:  # gone meanwhile
            pass
    print(json.dumps(line), flush=True)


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

for kind in ("object:text-changed", "object:text-caret-moved", "object:text-selection-changed", *EXTRA):
    pyatspi.Registry.registerEventListener(heard, kind)
print("ready", flush=True)
pyatspi.Registry.start()
