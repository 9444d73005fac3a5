#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: only what dpkg reports missing is installed.
set -euo pipefail

packages=(
  build-essential binutils cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libmimalloc-dev zlib1g-dev libssl-dev libcurl4-openssl-dev
  libpcre2-dev libpsl-dev libzip-dev libproxy-dev libsecret-1-dev libglib2.0-dev
  pcre2-utils                 # URL redirect and CEF header rule tests: pcre2test is the reference for substitutions
  nlohmann-json3-dev
  libyaml-dev libyaml-cpp-dev  # only the YAML benchmark links these two
  coreutils util-linux jq python3 python3-yaml openssl
  libegl1
  libjavascriptcoregtk-4.1-dev  # the stand-in browser engine runs its pages' scripts in JavaScriptCore
  libgtk-3-dev                 # the native user interface (windows, alerts, menus, panels, tile)
  libwebkit2gtk-4.1-dev        # the system web view engine of skin windows (WebKitGTK and its JavaScriptCore)
  xvfb xauth dbus dbus-daemon  # its tests: an X server and a private session bus (dbus-run-session)
  openbox                      # the skin window tests that need a window manager (minimise, maximise)
  clang libclang-rt-14-dev
  python3-cryptography-vectors
  zip unzip gzip  # archives for the zip tests; gzip -t checks the skin file's raw gzip members
  dbus-daemon gnome-keyring  # a private session bus and keyring for the credential tests
  libxml2-dev libxml2-utils
  libx11-dev xvfb  # window lookups load libX11 (its headers give the types); tests run a private X server
  nginx-light      # the web request tests and benchmark serve static files with ranges and keep-alive
  gcc-mingw-w64-x86-64 binutils-mingw-w64-x86-64 osslsigncode  # PE reader tests build and sign a program
  binutils-multiarch  # ELF reader tests convert files to other classes and byte orders
  curl                       # the web server tests use it as an independent client
  apache2-utils              # bench/webserver_bench.sh: ab as the load generator beside nginx
  pigz                       # storage request tests: zlib-framed pieces (pigz -z)
  xdelta3                    # VCDIFF decoder tests and benchmark, the demo repository: the deltas to decode and the yardstick
  file lldb-15               # crash tests: the minidump is recognised by file(1) and read by lldb
  rapidjson-dev              # bench/metafile_bench.cpp: RapidJSON's DOM parse as the metafile load's yardstick
  desktop-file-utils         # shortcut tests: desktop-file-validate checks the .desktop files made
  rsync zsync                # bench/repository_bench.cpp: the update's bytes beside rsync's and zsync's
  casync                     # bench/update_bench.sh: casync beside the update
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg -s "$package" >/dev/null 2>&1; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "Installing: ${missing[*]}"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
