# The .exe links the runtime of the mingw-w64 GCC that builds it statically:
# libstdc++ and libgcc (GPL 3 with the GCC Runtime Library Exception, which
# asks nothing of programs compiled with GCC), the mingw-w64 C runtime and
# winpthreads (the ZPL 2.1, MIT-style and other permissive licences, some of
# which ask that their notices go with the binary). Writes
# THIRD-PARTY-NOTICES.txt beside bankplay.exe: our licence, then the notices
# of the packages those libraries come from, as this system's packages give
# them (Debian's copyright files).
set(bankplay_notices ${CMAKE_BINARY_DIR}/player/THIRD-PARTY-NOTICES.txt)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE bankplay_license)
set(bankplay_text "bankplay.exe: licences and notices

bankplay is under the MIT licence:

${bankplay_license}
bankplay.exe also contains, linked statically, the runtime libraries of the
compiler that built it (mingw-w64 GCC): libstdc++ and libgcc, under the GNU
GPL version 3 with the GCC Runtime Library Exception 3.1, and the mingw-w64
runtime and its winpthreads library, under the ZPL 2.1, MIT-style and other
permissive licences. Their copyright notices and licences follow.
")
set(bankplay_packages)
set(bankplay_unknown)
foreach(lib libstdc++.a libgcc.a libgcc_eh.a libwinpthread.a libmingw32.a libmingwex.a libmsvcrt.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${lib}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(package "")
  if(IS_ABSOLUTE "${path}")
    file(REAL_PATH ${path} path)
    execute_process(COMMAND dpkg-query -S ${path} OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0)
      string(REGEX REPLACE ":.*" "" package "${owner}")
    endif()
  endif()
  if(package STREQUAL "")
    list(APPEND bankplay_unknown ${lib})
  else()
    list(APPEND bankplay_packages ${package})
  endif()
endforeach()
list(REMOVE_DUPLICATES bankplay_packages)
set(bankplay_copyrights)
foreach(package IN LISTS bankplay_packages)
  set(copyright /usr/share/doc/${package}/copyright)
  if(EXISTS ${copyright})
    file(REAL_PATH ${copyright} copyright)
    list(APPEND bankplay_copyrights ${copyright})
  else()
    list(APPEND bankplay_unknown ${package})
  endif()
endforeach()
list(REMOVE_DUPLICATES bankplay_copyrights)
foreach(copyright IN LISTS bankplay_copyrights)
  file(READ ${copyright} notice)
  string(APPEND bankplay_text "\n\n======== ${copyright}\n\n${notice}")
endforeach()
if(bankplay_unknown)
  message(WARNING "THIRD-PARTY-NOTICES.txt lacks the notices of ${bankplay_unknown}:"
                  " no Debian package gives them")
  string(APPEND bankplay_text "\n\nNot found on the build system, to be added from their sources: ${bankplay_unknown}\n")
endif()
file(WRITE ${bankplay_notices} "${bankplay_text}")
install(FILES ${bankplay_notices} DESTINATION bin)
