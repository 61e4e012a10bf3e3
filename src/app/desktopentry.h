// How the desktop knows the program's windows: by the id of its desktop
// entry, and by the icon installed beside it.
#pragma once

// Names the desktop entry (org.example.project1.desktop) as the
// application's, which Qt makes the Wayland app_id that docks and task
// switchers match to the entry (on X11 they go by the class in WM_CLASS,
// which the entry names as StartupWMClass). Every window then shows the
// entry's icon, compiled into the program so that a build run from its
// folder shows it too.
void TieToDesktopEntry();
