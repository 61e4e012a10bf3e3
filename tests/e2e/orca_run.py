#!/usr/bin/python3
"""Orca as a screen reader of the tests' own session, what it says written to
a debug file ("SPEECH OUTPUT: ..." lines), whether or not speech reaches a
synthesizer. Typing is echoed from the text's changes, not from the keys:
Orca's key echo would speak a letter typed into a program that told nothing.

    orca_run.py DEBUG_FILE

Orca's own launcher is not used: it refuses to start while another Orca of
this user runs anywhere on the machine (a parallel test, or a developer's
desktop), and its --replace kills every one of them. This process keeps the
name python3, so that no launcher of the kind takes it for an Orca to end.
"""

import sys

from orca import debug

debug.debugLevel = debug.LEVEL_ALL
debug.eventDebugLevel = debug.LEVEL_OFF
# Line by line: the tests read it while Orca runs.
debug.debugFile = open(sys.argv[1], "w", encoding="utf-8", buffering=1)

from orca import orca  # noqa: E402  (after the debug file is set)

manager = orca.getSettingsManager()
if not manager:
    sys.exit("Orca has no settings manager")
manager.activate(None, {"enableKeyEcho": False, "enableEchoByCharacter": True})
sys.path.insert(0, manager.getPrefsDir())
sys.exit(orca.main())
