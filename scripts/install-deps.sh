#!/usr/bin/env bash
# Installs what the launcher needs to build, run and be tested: Debian bookworm's packages, then
# the npm packages of the page. Idempotent: packages already present are left alone; apt-get
# runs only when one is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang-format nodejs
  # the sanitizer build links with LLVM's linker: many large test programs, quickly
  lld
  # libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libfmt-dev libasio-dev libtbb-dev
  libicu-dev libbrotli-dev libsodium-dev libprotobuf-dev protobuf-compiler ca-certificates
  libsecret-1-dev
  # the window
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  # running the window without a display, under a window manager
  xvfb xauth dbus dbus-x11 openbox
  # tests: local HTTPS servers, signing, the real window and the pages in a browser
  libgtest-dev libgmock-dev libcpp-httplib-dev zlib1g-dev openssl minisign python3 libxtst-dev
  webkit2gtk-driver chromium fonts-inter imagemagick desktop-file-utils
  # tests: a private Secret Service for the saved passwords
  gnome-keyring
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Debian's nodejs comes without npm; other Node.js builds bring their own.
if ! command -v npm >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends npm
fi

# The page's vendored scripts and font, and the page tests' browser driver, come from npm,
# pinned by package-lock.json.
cd "$(dirname "$0")/.."
npm ci --no-audit --no-fund
