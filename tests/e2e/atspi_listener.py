#!/usr/bin/python3
"""A screen reader's ear: registers for text, caret and selection events on
the accessibility bus, as Orca does, and prints each event of the program
named on the command line as a JSON line. Says "ready" once registered.
Event kinds named after the program are heard too, with the role, name and
description of the object they come from.

Runs under Debian's python3 (python3-pyatspi)."""

import json
import sys

import pyatspi

PROGRAM = sys.argv[1]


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


EXTRA = sys.argv[2:]
for kind in ("object:text-changed", "object:text-caret-moved", "object:text-selection-changed", *EXTRA):
    pyatspi.Registry.registerEventListener(heard, kind)
print("ready", flush=True)
pyatspi.Registry.start()
