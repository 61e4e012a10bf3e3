#!/usr/bin/env bash
# Takes docs/screenshot.png: the real program on its own Xvfb, a small record
# file opened through Файл → Открыть (its fields marked, one score a letter),
# F8 on that score, the status line saying so; the screen cropped to the window.
#
#   scripts/screenshot.sh [OUTPUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" xvfb xdotool x11-utils python3 libx11-6 xclip imagemagick
cmake --preset release -DPROJECT1_BUILD_APP=ON >/dev/null
cmake --build --preset release -j"$(nproc)" --target project1
out=$(realpath -m "${1:-docs/screenshot.png}")
mkdir -p "$(dirname "$out")"

# The end-to-end tests' driver does the driving: Xvfb, opening the file
# through the menu and the file dialog, clean-up.
python3 - build/release/src/app/project1 "$out" <<'EOF'
import os, sys
sys.path.insert(0, "tests/e2e")
import e2e

program, out = sys.argv[1:]
# Identifier, key word from byte 17, the score digits at bytes 31, 34 and 37,
# then the full name.
records = [
    ("2024-001", "Volkov", (5, 4, 5), "Волков Алексей"),
    ("2024-002", "Ivanova", (4, 4, 3), "Иванова Мария"),
    ("2024-003", "Petrov", (3, 5, 4), "Петров Сергей"),
    ("2024-004", "Valkov", (5, 5, 5), "Valkov Georgi"),
    ("2024-005", "Smirnova", (2, 3, 4), "Смирнова Анна"),
    ("2024-006", "Kuznetsov", (4, 3, 5), "Кузнецов Илья"),
    ("2024-007", "Vilkov", (3, 3, 3), "Вилков Олег"),
    ("2024-008", "Orlova", (5, 4, 4), "Орлова Елена"),
    ("2024-009", "Sokolov", (2, 4, 2), "Соколов Павел"),
    ("2024-010", "Lebedeva", (4, 5, 5), "Лебедева Ольга"),
    # A letter where a digit belongs: marked as the sort would reject it.
    ("2024-011", "Popov", (3, "o", 4), "Попов Денис"),
]
with e2e.Session(program, "screenshot") as s:
    name = s.path("group-101.txt")
    with open(name, "wb") as f:
        for ident, key, scores, full in records:
            f.write(e2e.record(ident, key, scores) + b"  " + full.encode() + b"\r\n")
    # Read on the accessibility bus: F8 has found the bad score when the
    # status line says so.
    e2e.start_accessibility_bus(s)
    s.start()
    s.open(name)
    s.click_editor()
    s.key("ctrl+Home", "F8")
    e2e.wait_until("F8 to find the bad score",
                   lambda: e2e.status_line(s).endswith('ошибка 1 из 1: "o" is an invalid integer'))
    x, y, w, h = s.geometry(s.window)
    s.x("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-strip", out)
    s.menu("Выход")
    s.expect_exit(0)
print(f"wrote {out}")
EOF
