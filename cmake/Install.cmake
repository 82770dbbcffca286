# What `cmake --install` puts in place, and the Debian package with it:
# every program, a compressed manual page for each from docs/*.1, and the
# documents the pages and the README refer to under share/doc/winnow/ with
# the copyright notice and the changelog.
#
# The target `programs` builds all of it (make demo and make test do); an
# install before that stops at once, naming what is not built yet, so that
# nothing is installed by halves.
include(GNUInstallDirs)

# An install (make install, and the package through CPack) builds nothing
# first, as cmake --install does not: the check below names what is
# missing. Otherwise it would build every test first, one file at a time.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The programs, those that this tree builds.
set(WINNOW_PROGRAMS)
foreach(program winnow winnow-index winnow-journal winnow-report winnow-sample-board winnow-undo)
  if(TARGET ${program})
    list(APPEND WINNOW_PROGRAMS ${program})
  endif()
endforeach()

# The manual pages, compressed as Debian has them (-n: no name or time
# stamp inside, so the same page gives the same bytes).
file(GLOB WINNOW_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.1)
set(WINNOW_MAN_PAGES)
foreach(source ${WINNOW_MAN_SOURCES})
  get_filename_component(page ${source} NAME)
  set(compressed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/man/${page}
    COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/man/${page}
    DEPENDS ${source}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND WINNOW_MAN_PAGES ${compressed})
endforeach()
add_custom_target(man-pages ALL DEPENDS ${WINNOW_MAN_PAGES})

# The changelog, in Debian's form (the package is Debian-native), compressed
# like the pages. The maintainer it and the package name is a setting of the
# configure step; Debian's DEBFULLNAME and DEBEMAIL give it where they are
# set, as they do for Debian's own tools.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if(DEFINED ENV{DEBFULLNAME} AND NOT "$ENV{DEBFULLNAME}" STREQUAL "")
    set(winnow_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  else()
    set(winnow_default_maintainer "The Winnow developers <$ENV{DEBEMAIL}>")
  endif()
else()
  # example.org is the domain kept for examples (RFC 2606): a packager
  # sets WINNOW_DEB_MAINTAINER, or DEBEMAIL, to the real address.
  set(winnow_default_maintainer "The Winnow developers <winnow@example.org>")
endif()
set(WINNOW_DEB_MAINTAINER "${winnow_default_maintainer}"
    CACHE STRING "The maintainer named in the changelog and the Debian package")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
set(WINNOW_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${WINNOW_CHANGELOG}
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${WINNOW_CHANGELOG})

foreach(program ${WINNOW_PROGRAMS})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/docs/${program}.1)
    message(WARNING "${program} has no manual page: docs/${program}.1 is missing")
  endif()
endforeach()

add_custom_target(programs DEPENDS ${WINNOW_PROGRAMS} man-pages changelog)

# Before anything is copied: everything to install must be built.
set(WINNOW_INSTALL_INPUTS ${WINNOW_MAN_PAGES} ${WINNOW_CHANGELOG})
foreach(program ${WINNOW_PROGRAMS})
  list(APPEND WINNOW_INSTALL_INPUTS "$<TARGET_FILE:${program}>")
endforeach()
install(CODE "
  set(missing)
  foreach(file ${WINNOW_INSTALL_INPUTS})
    if(NOT EXISTS \"\${file}\")
      get_filename_component(name \"\${file}\" NAME)
      list(APPEND missing \"\${name}\")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing \", \" missing)
    message(FATAL_ERROR \"Not built yet: \${missing}. Nothing was installed. \"
      \"Build them first: cmake --build ${PROJECT_BINARY_DIR} --target programs (or make demo)\")
  endif()
")

install(TARGETS ${WINNOW_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${WINNOW_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The documents: the README and docs/*.md, which the pages and the README
# name, the copyright notice and the changelog.
file(GLOB WINNOW_DOCUMENTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${WINNOW_DOCUMENTS}
              ${PROJECT_SOURCE_DIR}/packaging/copyright ${WINNOW_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# On Windows: the programs' version resources and manifests, and the zip a
# sysop copies them from (make windows-zip).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsPackage.cmake)
endif()
