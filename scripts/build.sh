#!/usr/bin/env bash
# Configures and builds everything into build/ (Release, Ninja).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ -f frontend/package.json ]; then
  (cd frontend && npm run build --silent)
fi
# CMake sets up ccache for this checkout (CMakeLists.txt); its cache is the user's default one, kept between
# builds and checkouts, and bounded here.
if command -v ccache >/dev/null 2>&1; then
  ccache --max-size=5G >/dev/null
fi
# Warnings stop the build (QUORVA_WERROR). run.sh and test.sh build through here, so the program and the tests
# are compiled with the same flags and share the cache.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVA_WERROR=ON >/dev/null
cmake --build build --parallel "$(nproc)"
