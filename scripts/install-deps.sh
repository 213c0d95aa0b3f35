#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need. Idempotent and
# quiet when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libsqlite3-dev sqlite3 libssl-dev zlib1g-dev libzstd-dev libbz2-dev libarchive-dev
  libyaml-cpp-dev nlohmann-json3-dev libcurl4-openssl-dev libcpp-httplib-dev libpcre2-dev
  libicu-dev tk8.6-dev tcl8.6-dev portaudio19-dev libasound2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libgmp-dev
  espeak-ng speech-dispatcher sox xvfb x11-apps libxtst6 imagemagick xdg-user-dirs
  python3 python3-numpy python3-onnx python3-mnemonic python3-yaml searx
  curl ca-certificates iproute2 util-linux
  pigz time
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The npm client fetches the pinned components; machines of this kind ship Node.js with it.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
