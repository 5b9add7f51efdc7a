# Cross build for 64-bit ARM (a Raspberry Pi 4 or 5 with Debian 12) with
# Debian's multiarch toolchain: crossbuild-essential-arm64 and the :arm64
# -dev packages of every library (scripts/deps.sh --arm64). The compiler,
# cmake and the other tools stay this machine's own; only libraries and
# headers come from arm64 packages.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Where Debian puts the arm64 libraries and their cmake and pkg-config files.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
