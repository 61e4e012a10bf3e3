# Installs the Debian packages named as arguments that are not installed yet,
# and says which. Sourced by ./run and ./test.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing missing Debian packages: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# What building the program needs, and a fixed-pitch font with Cyrillic letters;
# Qt's SVG icon engine draws the program's icon (the package depends on it too).
BUILD_PACKAGES=(build-essential cmake qt6-base-dev qt6-base-dev-tools libgl-dev fonts-liberation fontconfig
    libqt6svg6)
# What the tests need on top: GoogleTest, and an X server with tools to drive a real window.
TEST_PACKAGES=(googletest libgtest-dev xvfb xauth xdotool x11-utils
    # The end-to-end tests: python3 runs them, libX11 sends the close request
    # and lays out the keyboard, xclip reads the editor's text from the clipboard.
    python3 libx11-6 xclip
    # The accessibility tests: in process, the platform's accessibility
    # switched on through Qt's private interface; end to end, a session bus
    # with the accessibility bus and a listener as a screen reader has one.
    qt6-base-private-dev dbus-daemon dbus-bin dbus-x11 at-spi2-core python3-pyatspi
    # A real screen reader end to end: Orca (with speech-dispatcher), what
    # it says read from its debug file.
    orca
    # An input method end to end: ibus with its Hangul engine; on Wayland,
    # weston with Qt's Wayland platform.
    ibus ibus-hangul weston qt6-wayland
    # The Debian package test: dpkg-shlibdeps for the dependencies, the
    # validators of the desktop entry and the metainfo, and Debian's checks
    # of the package as a whole.
    dpkg-dev desktop-file-utils appstream lintian
    # The fuzz targets: clang with libFuzzer and its sanitizer runtimes.
    clang-14 libclang-rt-14-dev
    # The font sets the view's tests run under (tests/fonts): Debian's usual
    # desktop fonts, and a colour emoji font.
    fonts-dejavu-core fonts-noto-mono fonts-urw-base35 fonts-droid-fallback fonts-noto-color-emoji)
