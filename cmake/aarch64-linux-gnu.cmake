# Cross build for 64-bit ARM Linux (a Raspberry Pi OS 64-bit box, for one) with Debian's cross
# compiler, against the arm64 libraries installed beside the machine's own (multiarch:
# /usr/lib/aarch64-linux-gnu, headers shared in /usr/include).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The arm64 .pc files, from Debian's wrapper that looks in the arm64 folders only.
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "")
# Libraries and headers of the arm64 packages only; programs (python3, cmark-gfm) of the machine.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Tests run under qemu-user; the arm64 loader and libraries are the installed multiarch ones.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
