#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build and test ztsock32.
# Safe to run again: it installs only what is missing. Usage:
#   scripts/setup.sh           the native build (and the sanitizer builds)
#   scripts/setup.sh i386      also the 32-bit x86 libraries of the test tools
#   scripts/setup.sh win32     also mingw-w64 for i686 and wine with its 32-bit part
set -euo pipefail
target="${1:-native}"

# dpkg-dev and file: `cpack -G DEB` (dpkg-shlibdeps) and its test; python3,
# pytest, PyVISA and pyvisa-py: the Python binding's and backend's tests;
# python3-zeroconf: the binding's discovery (DNS-SD over multicast DNS);
# iproute2: the discovery tests' network namespaces.
packages=(g++ clang clang-format cmake ninja-build googletest libgtest-dev
          libgmock-dev libbenchmark-dev libcli11-dev libedit-dev pkg-config
          gcc-multilib g++-multilib dpkg-dev file python3 python3-pytest
          python3-pyvisa python3-pyvisa-py python3-zeroconf iproute2)
# flake8 and mypy: the lint step of the Python tests (ctest python.lint).
packages+=(python3-flake8 python3-mypy)
# libFuzzer and clang's sanitizer runtimes, for the fuzz preset (clang only
# recommends them).
packages+=(libclang-rt-14-dev)
foreign=()
case "$target" in
  native) ;;
  i386)
    foreign=(libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libedit-dev:i386)
    ;;
  win32)
    packages+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix wine)
    foreign=(wine32:i386)
    ;;
  *)
    echo "setup.sh: unknown target '$target' (native, i386, win32)" >&2
    exit 2
    ;;
esac

sudo=""
if [ "$(id -u)" != 0 ]; then sudo=sudo; fi
export DEBIAN_FRONTEND=noninteractive

updated=0
if ((${#foreign[@]})) && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  $sudo apt-get update -qq
  updated=1
fi
missing=()
for p in "${packages[@]}" "${foreign[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if ((updated == 0)); then $sudo apt-get update -qq; fi
  $sudo apt-get install -y -qq "${missing[@]}"
fi
