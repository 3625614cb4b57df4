#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test ztsock32.
# Safe to run again: it installs only what is missing.
set -euo pipefail

# dpkg-dev and file: `cpack -G DEB` (dpkg-shlibdeps) and its test; python3,
# pytest, PyVISA and pyvisa-py: the Python binding's and backend's tests.
packages=(g++ clang clang-format cmake ninja-build googletest libgtest-dev
          libgmock-dev libbenchmark-dev libcli11-dev libedit-dev pkg-config
          gcc-multilib g++-multilib dpkg-dev file python3 python3-pytest
          python3-pyvisa python3-pyvisa-py)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq "${missing[@]}"
fi
