#!/usr/bin/env bash
# Installs what the build, the tests and the demo need on a Debian machine:
# as root with apt-get, otherwise it names the packages to install and stops.
set -euo pipefail

need=()
have() { command -v "$1" >/dev/null 2>&1; }
have cmake || need+=(cmake)
have g++ || need+=(g++)
# The second compiler CI builds and tests with (`make test CLANG=1`).
have clang++ || need+=(clang)
have make || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || need+=(libgmock-dev)
have octave-cli || need+=(octave)
have mkoctfile || need+=(liboctave-dev)
have gnuplot || need+=(gnuplot-nox)
# Octave's print looks for Ghostscript and warns without it.
have gs || need+=(ghostscript)
# The check that every C++ file follows the root .clang-format.
have clang-format || need+=(clang-format)
[ -d /usr/share/fonts/opentype/freefont ] || need+=(fonts-freefont-otf)
# The cluster layer's engines (parcellfun, pserver) and its test's private network.
dpkg -s octave-parallel >/dev/null 2>&1 || need+=(octave-parallel)
have ip || need+=(iproute2)
# The Python package: its extension (pybind11), its install into a virtual
# environment without network, and its tests, pictures and benchmark.
[ -f /usr/include/pybind11/pybind11.h ] || need+=(pybind11-dev)
for p in python3-dev python3-pybind11 python3-numpy python3-scipy python3-sklearn python3-pytest python3-venv \
  python3-matplotlib python3-setuptools python3-pip; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done

if [ ${#need[@]} -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "densitytrees needs these Debian packages: ${need[*]}" >&2
  echo "install them with: sudo apt-get install -y ${need[*]}" >&2
  exit 1
fi
echo "installing: ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
if [[ " ${need[*]} " == *" octave-parallel "* ]]; then
  octave-cli --norc --quiet --eval 'pkg load parallel' >/dev/null 2>&1 \
    || { echo "octave-parallel is installed but 'pkg load parallel' fails" >&2; exit 1; }
fi
