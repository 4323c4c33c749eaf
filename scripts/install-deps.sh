#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
set -euo pipefail
PKGS=(
  cmake g++ clang pkg-config ccache make
  libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libx11-dev libxext-dev libxfixes-dev libxres-dev libxtst-dev libxrandr-dev
  libbrotli-dev brotli libicu-dev zlib1g-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xserver-xorg-core xserver-xorg-video-dummy xauth xdotool x11-utils x11-xserver-utils x11-xkb-utils openbox xcompmgr
  dbus libglib2.0-bin gnome-keyring libsecret-tools fonts-dejavu-core desktop-file-utils
  libclang-rt-14-dev
  libtesseract-dev libleptonica-dev tesseract-ocr-eng libjpeg-dev libcairo2-dev
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
