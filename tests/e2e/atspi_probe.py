#!/usr/bin/python3
"""What a screen reader reads of a program's editor: for each program name
read from standard input, one JSON line with the text, the caret and the
selection (UTF-16 units) of its first editable multi-line text, or null when
it has none yet. "NAME OFFSET" answers the screen rectangle of the character
at OFFSET instead.

Runs under Debian's python3 (python3-pyatspi)."""

import json
import sys

import pyatspi


def editor(node, depth=0):
    if depth > 12:
        return None
    try:
        state = node.getState()
        if node.getRole() == pyatspi.ROLE_TEXT and state.contains(pyatspi.STATE_MULTI_LINE) \
                and state.contains(pyatspi.STATE_EDITABLE):
            return node
        for i in range(node.childCount):
            found = editor(node.getChildAtIndex(i), depth + 1)
            if found is not None:
                return found
    except Exception:  # a window that comes or goes meanwhile
        return None
    return None


def read(program, offset=None):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.name != program:
            continue
        node = editor(app)
        if node is None:
            return None
        text = node.queryText()
        if offset is not None:
            return {"extents": list(text.getCharacterExtents(offset, pyatspi.DESKTOP_COORDS))}
        selections = [text.getSelection(j) for j in range(text.getNSelections())]
        return {"text": text.getText(0, -1), "caret": text.caretOffset,
                "selections": [list(s) for s in selections if s[0] != s[1]]}
    return None


for line in sys.stdin:
    try:
        words = line.split()
        answer = read(words[0], int(words[1]) if len(words) > 1 else None)
    except Exception as e:  # told, not fatal: the caller asks again
        answer = {"error": str(e)}
    print(json.dumps(answer), flush=True)
