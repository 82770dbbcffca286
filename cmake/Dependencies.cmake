# What the build needs from the machine.
#
# The programs need only a C++ compiler, CMake and zlib; a missing one of
# these stops the configure step with the Debian package that provides it.
# Everything else is optional: the tests, the benchmarks and the fuzz
# targets are built when their libraries are there, and an optional library
# of a program is used when it is found. What is left out is named, with
# how to get it, in one line at the end of the configure step.
#
# WINNOW_TESTS, WINNOW_BENCH and WINNOW_FUZZ each take ON (wanted: a missing
# library stops the configure step), AUTO (built when the libraries are
# there, named in that line when not) or OFF. Their outcome is
# WINNOW_BUILD_TESTS, WINNOW_BUILD_BENCH and WINNOW_BUILD_FUZZ.
#
# A library can be hidden from the build, to try a machine without it, with
# -DCMAKE_DISABLE_FIND_PACKAGE_<Name>=ON (GTest, benchmark, SQLite3, or the
# name given to winnow_optional_library).

# Threads: the C library's own on Linux; named so that other systems link it.
find_package(Threads REQUIRED)

find_package(ZLIB QUIET)
if(NOT ZLIB_FOUND)
  message(FATAL_ERROR "zlib not found. Install it with\n  sudo apt-get install zlib1g-dev\n")
endif()

# winnow_left_out(WHAT HOW): WHAT is not built; HOW says how to get it.
function(winnow_left_out what how)
  set_property(GLOBAL APPEND PROPERTY WINNOW_LEFT_OUT "${what} (${how})")
endfunction()

# winnow_report_left_out(): the one line naming everything left out, if any;
# called once, at the end of the configure step.
function(winnow_report_left_out)
  get_property(left_out GLOBAL PROPERTY WINNOW_LEFT_OUT)
  if(left_out)
    list(JOIN left_out "; " line)
    message(STATUS "Left out: ${line}")
  endif()
endfunction()

# winnow_part(VAR WHAT FOUND MISSING PACKAGES TARGET): sets WINNOW_BUILD_<VAR>
# from the wish in WINNOW_<VAR> and whether the libraries were FOUND. A
# wanted part whose libraries are missing stops the configure step with the
# Debian PACKAGES to install; an AUTO one is left out, and the left-out line
# names the make TARGET that installs them, and the packages.
function(winnow_part var what found missing packages target)
  set(wish "${WINNOW_${var}}")
  set(build OFF)
  if(wish STREQUAL "AUTO")
    if(found)
      set(build ON)
    else()
      winnow_left_out("${what}" "${missing}: make ${target} installs it, or sudo apt-get install ${packages}")
    endif()
  elseif(wish)
    if(NOT found)
      message(FATAL_ERROR "Cannot build ${what}: ${missing}. Install with\n  sudo apt-get install ${packages}\n")
    endif()
    set(build ON)
  endif()
  set(WINNOW_BUILD_${var} ${build} PARENT_SCOPE)
endfunction()

# winnow_optional_library(NAME HEADER header LIBRARY library DEBIAN package
#                         FOR what TARGET target)
# Looks for a library that has no CMake package of its own (only a header
# and a library file, as many C libraries ship) for `target`. Found, it
# sets WINNOW_HAVE_<NAME> to ON, defines the imported target Winnow::<name>
# (NAME in lower case) and links `target` with it privately, with
# WINNOW_HAVE_<NAME>=1 defined for its sources; missing (or hidden with
# CMAKE_DISABLE_FIND_PACKAGE_<NAME>), it sets WINNOW_HAVE_<NAME> to OFF and
# names FOR and the Debian package in the left-out line. For example:
#
#   winnow_optional_library(XLSXWRITER HEADER xlsxwriter.h LIBRARY xlsxwriter
#                           DEBIAN libxlsxwriter-dev FOR "winnow-report --xlsx"
#                           TARGET winnow-report)
function(winnow_optional_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADER;LIBRARY;DEBIAN;FOR;TARGET" "")
  set(have OFF)
  if(NOT CMAKE_DISABLE_FIND_PACKAGE_${name})
    find_path(${name}_INCLUDE_DIR ${arg_HEADER})
    find_library(${name}_LIBRARY ${arg_LIBRARY})
    if(${name}_INCLUDE_DIR AND ${name}_LIBRARY)
      set(have ON)
    endif()
  endif()
  string(TOLOWER "${name}" target)
  if(have AND NOT TARGET Winnow::${target})
    add_library(Winnow::${target} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(Winnow::${target} PROPERTIES
      IMPORTED_LOCATION "${${name}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${${name}_INCLUDE_DIR}")
  endif()
  if(have)
    target_link_libraries(${arg_TARGET} PRIVATE Winnow::${target})
    target_compile_definitions(${arg_TARGET} PRIVATE WINNOW_HAVE_${name}=1)
  else()
    winnow_left_out("${arg_FOR}" "lib${arg_LIBRARY} not found: sudo apt-get install ${arg_DEBIAN}")
  endif()
  set(WINNOW_HAVE_${name} ${have} PARENT_SCOPE)
endfunction()

# The tests: GoogleTest and GoogleMock.
# A cross build has no GoogleTest of its target system to find: with
# WINNOW_GTEST_SOURCE (the Windows toolchain file sets it to Debian's
# googletest sources) it is built from source as part of the tree.
set(gtest_found OFF)
if(WINNOW_TESTS AND WINNOW_GTEST_SOURCE)
  if(EXISTS ${WINNOW_GTEST_SOURCE}/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(${WINNOW_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    if(NOT TARGET GTest::gtest)  # googletest 1.11 and later define them
      add_library(GTest::gtest ALIAS gtest)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
    set(gtest_found ON)
  endif()
  winnow_part(TESTS "the tests" "${gtest_found}" "GoogleTest sources not found in ${WINNOW_GTEST_SOURCE}"
    "googletest" windows-test)
elseif(WINNOW_TESTS)
  find_package(GTest QUIET)
  set(gtest_found ${GTest_FOUND})
endif()
if(NOT WINNOW_GTEST_SOURCE)
  winnow_part(TESTS "the tests" "${gtest_found}" "GoogleTest not found"
    "libgtest-dev libgmock-dev" test)
endif()

# The benchmarks: Google Benchmark, and SQLite to compare the index with.
set(bench_found OFF)
if(WINNOW_BENCH)
  find_package(benchmark QUIET)
  find_package(SQLite3 QUIET)
  if(benchmark_FOUND AND SQLite3_FOUND)
    set(bench_found ON)
  endif()
endif()
winnow_part(BENCH "the benchmarks" "${bench_found}" "Google Benchmark or SQLite not found"
  "libbenchmark-dev libsqlite3-dev" bench)

# The fuzz targets: clang with libFuzzer (configure with CC=clang CXX=clang++,
# as make fuzz does).
set(fuzz_found OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(fuzz_found ON)
endif()
winnow_part(FUZZ "the fuzz targets" "${fuzz_found}" "the compiler is not clang (configure with CC=clang CXX=clang++)"
  "clang libclang-rt-14-dev" fuzz)
