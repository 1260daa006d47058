#!/usr/bin/env bash
# Installs what the build and tests need and is missing: Debian packages
# (through apt-get, as root or with sudo) and Python packages (through pip).
set -euo pipefail

debian_packages=(g++ cmake ninja-build pkg-config ccache libzstd-dev libgtest-dev libgmock-dev
                 libbenchmark-dev protobuf-compiler)
# More Debian packages for one target (the fuzz build's clang), space-separated.
read -r -a extra_packages <<<"${VOQ_EXTRA_DEBIAN_PACKAGES:-}"
debian_packages+=("${extra_packages[@]}")

missing=()
for pkg in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=""; elif command -v sudo >/dev/null; then sudo="sudo"; else
    echo "missing Debian packages and no root: ${missing[*]}" >&2
    exit 1
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

python_packages=("$@")
if [ ${#python_packages[@]} -gt 0 ]; then
  python3 -m pip install --quiet --disable-pip-version-check "${python_packages[@]}"
fi
