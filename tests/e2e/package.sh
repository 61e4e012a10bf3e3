#!/usr/bin/env bash
# Makes the Debian package from a build folder and checks what is in it: the
# program, desktop entry, icon and metainfo in their places and consistent
# with each other, Debian's Qt packages as dependencies, and a desktop entry
# and metainfo that their validators accept without a remark.
#
#   package.sh BUILD_DIR
set -euo pipefail
build=$1
id=org.example.project1  # the AppStream id, as in packaging/CMakeLists.txt

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A folder of its own, so that a package lying in the build folder is not
# taken for this one.
if ! (cd "$build" && cpack -G DEB -B "$work/out") >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    fail "cpack could not make the package"
fi
shopt -s nullglob
debs=("$work"/out/project1_*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one project1_*.deb, found ${#debs[@]}"
deb=${debs[0]}
echo "made $(basename "$deb")"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in usr/bin/project1 \
         "usr/share/applications/$id.desktop" \
         "usr/share/icons/hicolor/scalable/apps/$id.svg" \
         "usr/share/metainfo/$id.metainfo.xml"; do
    grep -qxF "./$f" <<<"$contents" || fail "$f is not in the package"
done

depends=$(dpkg-deb -f "$deb" Depends)
grep -qE '(^|, )libqt6widgets6( |,|$)' <<<"$depends" ||
    fail "Depends does not name libqt6widgets6: $depends"

root=$work/root
dpkg-deb -x "$deb" "$root"
desktop=$root/usr/share/applications/$id.desktop
metainfo=$root/usr/share/metainfo/$id.metainfo.xml

# Both validators must be silent: a hint or a warning fails too.
if ! out=$(desktop-file-validate "$desktop" 2>&1) || [ -n "$out" ]; then
    fail "desktop-file-validate: $out"
fi
if ! out=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
    fail "appstreamcli validate: $out"
fi
# The whole tree: the metainfo's launchable must name the desktop entry shipped.
if ! out=$(appstreamcli validate-tree --no-net "$root" 2>&1); then
    fail "appstreamcli validate-tree: $out"
fi

# What the menu starts and shows must be in the package.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
command=${exec_line%% *}
[ -x "$root/usr/bin/$command" ] || fail "Exec=$exec_line: usr/bin/$command is not in the package"
# "Open with" from a file manager hands the program the one file chosen.
[ "$exec_line" = "$command %f" ] || fail "Exec=$exec_line: expected '$command %f'"
grep -qx 'MimeType=text/plain;' "$desktop" || fail "the desktop entry does not take text/plain files"
icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    fail "Icon=$icon: no such icon in the package"
grep -qF "<binary>$command</binary>" "$metainfo" || fail "the metainfo does not provide $command"
echo "ok package: files, Depends ($depends), desktop entry and metainfo"
