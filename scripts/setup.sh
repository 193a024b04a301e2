#!/usr/bin/env bash
# Installs everything the build, the tests and the app need. Safe to run again:
# it says nothing when every package is already there.
set -euo pipefail

DEBIAN_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libspdlog-dev libfmt-dev
  # one Unicode form for the names of received files
  libutf8proc-dev
  # the keyed hash of the tables peers' text keys (SipHash)
  libsodium-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-declarative-dev
  # desktop notifications (the D-Bus session bus) and its tests' private bus
  dbus
  # the window's accessibility, read through AT-SPI in its tests
  at-spi2-core python3-pyatspi
  libgl-dev libegl-dev fonts-dejavu-core
  curl openssl iproute2 util-linux xvfb xauth procps
  # `skiffline doctor` reads the firewall with it; its tests drop packets in their namespaces
  nftables
  # the rating of the systemd user unit (systemd-analyze) in the package's test
  systemd
  # scripts/package.sh and its test: the .deb (CPack runs dpkg-shlibdeps), the icons, the
  # validators
  dpkg-dev librsvg2-bin lintian desktop-file-utils appstream
  # fuzz/run_fuzz.sh (libFuzzer with ASan+UBSan; a step of scripts/test.sh),
  # bench/load_test.sh, the TLS review
  clang libclang-rt-14-dev python3 testssl.sh
  # scripts/check_clean_install.sh: the bare Debian it installs the package into
  mmdebstrap
  # bench/save_faults.sh: the small ext4 Downloads it makes, and a partial file's change time
  e2fsprogs
  # QR codes of the share links; the share page in real browsers of both engines (tests/browser)
  libqrencode-dev chromium chromium-driver python3-selenium firefox-esr
  # the package's test runs the completions it installs in each shell
  bash-completion zsh fish
)
# The QML modules the window loads, from the table the package's dependencies are made of.
mapfile -t -O "${#DEBIAN_PACKAGES[@]}" DEBIAN_PACKAGES < <(
  awk '!/^#/ && NF == 2 && $2 != "-" {print $2}' "$(dirname "$0")/../packaging/qml_packages.txt" |
    sort -u)

if [[ "$(uname -s)" == "Darwin" ]]; then
  # Not exercised here; kept so a Mac developer has a starting point.
  brew install cmake ninja boost openssl@3 spdlog googletest google-benchmark qt@6 >/dev/null
  exit 0
fi

missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
