# Cross-compiles for 64-bit ARM Linux with Debian's aarch64 GCC, against the
# arm64 libraries that multiarch installs beside the machine's own
# (libsdl2-dev:arm64 and so on, in /usr/lib/aarch64-linux-gnu;
# `scripts/install-deps --arm64` installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(BANKPLAY_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${BANKPLAY_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${BANKPLAY_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${BANKPLAY_CROSS_TRIPLE})

# Headers and libraries come from the arm64 multiarch folders and the cross
# compiler's own; the machine's x86-64 libraries are never linked.
set(CMAKE_FIND_ROOT_PATH /usr/${BANKPLAY_CROSS_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config reads only the arm64 .pc files (Debian's triplet wrapper does
# the same; the variable makes it so with any pkg-config).
set(PKG_CONFIG_EXECUTABLE ${BANKPLAY_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "pkg-config for the target")
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${BANKPLAY_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)

# Programs built here run on this machine through qemu's user-mode emulator:
# ctest runs the tests with it, and the tests run the programs with it. The
# arm64 C library and loader come with the multiarch libraries
# (/lib/ld-linux-aarch64.so.1), so qemu needs no -L: with -L, qemu 7.2 hangs
# in a forked child that execs a program, as the tests do for every child.
find_program(BANKPLAY_QEMU NAMES qemu-aarch64 qemu-aarch64-static)
if(BANKPLAY_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BANKPLAY_QEMU})
endif()
