# Cross-compiles for 64-bit Windows with Debian's mingw-w64 GCC (the -posix
# flavour, whose C++ runtime has std::thread and friends). Everything links
# statically, so the .exe needs nothing beyond the DLLs Windows ships.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BANKPLAY_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BANKPLAY_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BANKPLAY_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BANKPLAY_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BANKPLAY_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A dynamically linked runtime (libstdc++, libgcc, winpthread DLLs) is not on a
# Windows machine, and the program would die before main without a word.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Programs built here run on this machine through Wine.
find_program(BANKPLAY_WINE wine)
if(BANKPLAY_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BANKPLAY_WINE})
endif()
