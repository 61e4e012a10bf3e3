#!/usr/bin/python3
"""Reads the program's status bars from the accessibility tree, as a screen
reader reviews the window: prints the name of each, one JSON string a line.

Runs under Debian's python3 (python3-pyatspi)."""

import json
import sys

import pyatspi

PROGRAM = sys.argv[1]


def status_bars(node, depth=0):
    if node is None or depth > 30:
        return
    if node.getRole() == pyatspi.ROLE_STATUS_BAR:
        yield node
    for i in range(node.childCount):
        yield from status_bars(node.getChildAtIndex(i), depth + 1)


desktop = pyatspi.Registry.getDesktop(0)
for i in range(desktop.childCount):
    app = desktop.getChildAtIndex(i)
    if app is not None and app.name == PROGRAM:
        for bar in status_bars(app):
            print(json.dumps(bar.name), flush=True)
