# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, g++-mingw-w64-x86-64-posix, which has std::thread):
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Everything is linked statically (the C++ runtime, winpthreads and zlib
# from libz-mingw-w64-dev), so winnow.exe needs only the DLLs of Windows
# itself. The tests, when built, run under wine (CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WINNOW_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${WINNOW_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WINNOW_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WINNOW_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${WINNOW_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives only: libz.a, not the import library of zlib1.dll.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# The printf family of mingw-w64 itself, which follows C99 (%zu, %lld) as
# the GNU C library does; msvcrt.dll's knows neither.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")

# GoogleTest has no mingw package: the tests build it from Debian's
# googletest sources (cmake/Dependencies.cmake).
set(WINNOW_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build the tests with")

find_program(WINNOW_WINE wine)
if(WINNOW_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINNOW_WINE})
endif()
