#!/usr/bin/env bash
# Installs what the build and tests need and is missing, on Debian (a fresh
# Debian 12 included) or a machine where it is all there already.
#
#   scripts/install-deps.sh PYTHON ENV_PYTHON [PYTHON_PACKAGE...]
#
# PYTHON is the Python the user asked for (the Makefile's PYTHON); ENV_PYTHON
# is the one that builds and tests the module: PYTHON itself when it runs a
# virtual environment, else the python of a project-local virtual environment
# that this script makes from PYTHON (and makes again if it was made from
# another Python, or is broken). The Python packages are installed with pip
# into ENV_PYTHON only, never into a system Python.
#
# Debian packages come through apt-get, as root or with sudo. When another
# package manager holds apt's or dpkg's lock (a boot-time upgrade, a second
# build), this waits for it instead of failing at once.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 PYTHON ENV_PYTHON [PYTHON_PACKAGE...]" >&2
  exit 2
fi
python=$1
env_python=$2
shift 2
python_packages=("$@")

debian_packages=(g++ cmake ninja-build pkg-config ccache libzstd-dev libgtest-dev libgmock-dev
                 libbenchmark-dev protobuf-compiler python3 python3-dev python3-pip python3-venv)
# More Debian packages for one target (the fuzz build's clang), space-separated.
read -r -a extra_packages <<<"${VOQ_EXTRA_DEBIAN_PACKAGES:-}"
debian_packages+=("${extra_packages[@]}")

# Longest wait for a lock held by another package manager.
lock_wait_seconds=${LOCK_WAIT_SECONDS:-900}

# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout), but not for
# the lock of the package lists or of the download cache: a run that failed on
# a lock is tried again until the wait is over. The messages are read in the
# C locale, and shown unless they only told of a lock.
apt_get() {
  local deadline=$((SECONDS + lock_wait_seconds)) log status
  log=$(mktemp)
  while true; do
    status=0
    LC_ALL=C DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout="$lock_wait_seconds" \
      "$@" >"$log" 2>&1 || status=$?
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$log" || [ "$SECONDS" -ge "$deadline" ]; then
      break
    fi
    echo "waiting for another package manager to finish" >&2
    sleep 5
  done
  cat "$log"
  rm -f "$log"
  return "$status"
}

install_debian_packages() {
  if ! command -v dpkg-query >/dev/null; then
    echo "not a Debian system: make sure these (or their equivalents) are installed:" \
      "${debian_packages[*]}" >&2
    return
  fi
  local missing=() pkg
  for pkg in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    sudo=""
  elif command -v sudo >/dev/null; then
    sudo="sudo"
  else
    echo "missing Debian packages and no root: ${missing[*]}" >&2
    exit 1
  fi
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# "prefix major.minor" of the Python that a virtual environment is made from.
base_of() {
  "$1" -c 'import sys; print(sys.base_prefix, "%d.%d" % sys.version_info[:2])'
}

# Makes the project-local virtual environment unless it is there, made from
# $python, and has pip. It sees the system's site packages, so what $python
# has already (NumPy, pytest) is not downloaded again.
make_virtual_environment() {
  local venv
  venv=$(dirname "$(dirname "$env_python")")
  if [ -x "$env_python" ] && [ "$(base_of "$env_python" 2>/dev/null)" = "$(base_of "$python")" ] &&
    "$env_python" -m pip --version >/dev/null 2>&1; then
    return
  fi
  echo "making the virtual environment $venv from $python"
  "$python" -m venv --clear --system-site-packages "$venv"
}

install_debian_packages

if ! command -v "$python" >/dev/null; then
  echo "no Python at '$python' (set PYTHON to one)" >&2
  exit 1
fi
if [ "$env_python" != "$python" ]; then
  make_virtual_environment
fi
if [ ${#python_packages[@]} -gt 0 ]; then
  "$env_python" -m pip install --quiet --disable-pip-version-check --no-warn-script-location \
    "${python_packages[@]}"
fi
