#!/usr/bin/env bash
# Makes the Debian package from a build folder and checks what is in it: the
# program, desktop entry, icon and metainfo in their places and consistent
# with each other, Debian's Qt packages as dependencies, a desktop entry and
# metainfo that their validators accept without a remark, a package lintian
# finds no error nor warning in, a manual page for each program, and no
# claim to be the default text editor.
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
         "usr/share/metainfo/$id.metainfo.xml" \
         usr/share/man/man1/project1.1.gz usr/share/man/man1/recordtool.1.gz \
         usr/share/doc/project1/copyright usr/share/doc/project1/changelog.gz; do
    grep -qxF "./$f" <<<"$contents" || fail "$f is not in the package"
done

depends=$(dpkg-deb -f "$deb" Depends)
# libqt6svg6: Qt loads its SVG icon engine, which draws the window's icon,
# as a plugin, so dpkg-shlibdeps cannot find it.
for package in libqt6widgets6 libqt6svg6; do
    grep -qE "(^|, )$package( |,|\$)" <<<"$depends" ||
        fail "Depends does not name $package: $depends"
done

# Debian's checks of the package: an error or a warning fails, a remark at
# the info level (hardening flags, say) does not.
if ! out=$(lintian --fail-on error,warning "$deb" 2>&1) || grep -qE '^[EW]: ' <<<"$out"; then
    fail "lintian: $out"
fi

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

# The manual page names every option --help lists.
manual=$(MANWIDTH=200 MANPAGER=cat man -l "$root/usr/share/man/man1/$command.1.gz" 2>&1 | col -bx)
help=$(DISPLAY= WAYLAND_DISPLAY= QT_QPA_PLATFORM= "$root/usr/bin/$command" --help)
for option in $(grep -oE '(^|[ ,])--?[a-z][a-z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
    grep -qE -- "(^|[ ,])$option([ ,]|\$)" <<<"$manual" ||
        fail "$command --help lists $option, its manual page does not"
done

# "Open with" offers the program for text files, but the package states no
# preference for it: where neither user, administrator nor distribution
# names a default text editor, the desktop picks one by its own rules
# (KDE's by InitialPreference, which the entry leaves at its lowest usual
# value by leaving it out). No mimeapps.list or defaults.list of the
# package's own, no maintainer script that sets one, not the Debian
# `editor` either.
grep -q '^InitialPreference' "$desktop" && fail "the desktop entry raises its InitialPreference"
lists=$(grep -E '(^|/)([a-z0-9-]+-)?mimeapps\.list$|(^|/)defaults\.list$' <<<"$contents" || true)
[ -z "$lists" ] || fail "the package states default applications: $lists"
dpkg-deb -e "$deb" "$work/control"
for script in "$work"/control/{preinst,postinst,triggers}; do
    [ -e "$script" ] && grep -qE 'xdg-mime|mimeapps|defaults\.list|update-alternatives' "$script" &&
        fail "$(basename "$script") states default applications"
done
provides=$(dpkg-deb -f "$deb" Provides)
grep -qE '(^|, )editor( |,|$)' <<<"$provides" && fail "the package provides the Debian editor: $provides"
echo "ok package: files, Depends ($depends), lintian, desktop entry, metainfo and manual page, no default"
