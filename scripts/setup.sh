#!/usr/bin/env bash
# Install the Debian packages the build needs and the WebGPU implementation (npm package, pinned),
# build everything in release mode (and once more with the sanitizers), and make a virtual environment
# (from Debian's /usr/bin/python3) in which the package imports from anywhere.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# Debian's npm client only installs the WebGPU package below; it is not needed at run time.
NPM_PACKAGE=""
if ! command -v npm >/dev/null 2>&1; then NPM_PACKAGE="npm"; fi
$SUDO apt-get update
# libegl1, libegl-mesa0 and libgl1-mesa-dri give the WebGPU implementation Mesa's OpenGL ES adapter.
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
  g++ cmake ninja-build python3 python3-dev python3-venv python3-numpy python3-scipy python3-pytest python3-pytest-xdist \
  libgtest-dev libssl-dev libegl1 libegl-mesa0 libgl1-mesa-dri $NPM_PACKAGE

# The WebGPU implementation (libwebgpu_wrapper.so) goes into .webgpu/; the build places the library
# beside the extension binary, which loads it at run time.
mkdir -p .webgpu
npm install --prefix .webgpu --no-save --no-audit --no-fund --no-package-lock bun-webgpu-linux-x64@0.1.7

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build -j "$(nproc)"

# A checking build with AddressSanitizer and UndefinedBehaviorSanitizer in its own folder, with a
# package folder of its own; scripts/test.sh runs the tests on it too.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOZO_ORTAVEL_SANITIZE=ON \
  -DPACKAGE_DIR="$PWD/build-asan/python/vozo_ortavel" -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build-asan -j "$(nproc)"

if [ ! -x .venv/bin/python ]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
echo "$PWD/python" > "$site/vozo_ortavel.pth"
.venv/bin/python -c 'import vozo_ortavel._core'
echo "set-up done: $PWD/.venv/bin/python"
