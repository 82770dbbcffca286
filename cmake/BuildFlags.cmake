# The flags every build of Winnow compiles and links with: the warnings,
# and the hardening a program that runs as root over files that other
# accounts control should have.
#
# Warnings: -Wall -Wextra -Wpedantic everywhere. WINNOW_WERROR=ON (what CI
# builds with) turns every warning into an error; a developer's build keeps
# them as warnings.
#
# Hardening (WINNOW_HARDEN, on by default): on Linux the flags Debian's
# dpkg-buildflags gives with hardening=+all: _FORTIFY_SOURCE=2 where the
# build optimizes, -fstack-protector-strong, position-independent
# executables, full RELRO and immediate binding (-z relro -z now). The
# Windows build links with ASLR (--dynamicbase), DEP (--nxcompat) and
# high-entropy addresses (--high-entropy-va). Sanitizer and fuzz builds
# leave _FORTIFY_SOURCE out, since it hides the calls they watch.
option(WINNOW_WERROR "Treat compiler warnings as errors" OFF)
option(WINNOW_HARDEN "Build with the hardening flags" ON)

add_compile_options(-Wall -Wextra -Wpedantic)
if(WINNOW_WERROR)
  add_compile_options(-Werror)
endif()

if(NOT WINNOW_HARDEN)
  return()
endif()

if(WIN32)
  add_link_options(LINKER:--dynamicbase LINKER:--nxcompat LINKER:--high-entropy-va)
  return()
endif()

# Position-independent executables: the libraries of the system are
# compiled as executable code (-fPIE), not as shared-library code (what
# CMake's POSITION_INDEPENDENT_CODE gives static libraries, -fPIC), which
# would let no call between their functions be inlined and costs the pack
# 5% of its instructions.
add_compile_options(-fPIE)
add_link_options(-pie)
add_compile_options(-fstack-protector-strong)
if(NOT WINNOW_SANITIZE AND NOT WINNOW_FUZZ STREQUAL "ON")
  # Only an optimizing build can check the calls; a toolchain that sets its
  # own level is overridden, not warned about.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
if(NOT APPLE)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
