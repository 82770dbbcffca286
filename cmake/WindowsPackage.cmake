# The Windows programs as a sysop gets them. Each .exe carries a version
# resource (the project's version, as Explorer's properties show it) and a
# manifest (Windows 10 and later, paths of any length, the machine's own
# ANSI code page), both built by mingw's windres from packaging/windows/.
#
# The target windows-zip (make windows-zip) leaves
# winnow-VERSION-windows-x64.zip in the build directory: a flat archive of
# the stripped programs, README.txt, the manual pages as text, the licence
# and the changelog, every text with CRLF line ends. It is made by
# cmake/WindowsZip.cmake with cmake -E tar, so no zip program is needed;
# the pages are set as text by groff.
#
# Included by cmake/Install.cmake for a Windows build, after the programs
# are defined (WINNOW_PROGRAMS).
enable_language(RC)

string(REPLACE "." ";" winnow_version_parts "${PROJECT_VERSION}")
list(LENGTH winnow_version_parts winnow_version_length)
while(winnow_version_length LESS 4)
  list(APPEND winnow_version_parts 0)
  list(LENGTH winnow_version_parts winnow_version_length)
endwhile()
list(JOIN winnow_version_parts "," WINNOW_VERSION_COMMAS)
list(JOIN winnow_version_parts "." WINNOW_VERSION_DOTS)

set(winnow_description_winnow "Winnow: packs the user file of a Corvane board")
set(winnow_description_winnow-undo "Winnow: puts a board back as it was before the last pack")
set(winnow_description_winnow-report "Winnow: what a pack would do, changing nothing")
set(winnow_description_winnow-index "Winnow: looks into a name index")
set(winnow_description_winnow-journal "Winnow: looks into a run journal")
set(winnow_description_winnow-sample-board "Winnow: makes a sample board")

set(winnow_resource_dir ${PROJECT_BINARY_DIR}/windows-resources)
foreach(program ${WINNOW_PROGRAMS})
  set(WINNOW_PROGRAM ${program})
  set(WINNOW_PROGRAM_DESCRIPTION "${winnow_description_${program}}")
  if(WINNOW_PROGRAM_DESCRIPTION STREQUAL "")
    message(FATAL_ERROR "cmake/WindowsPackage.cmake: no description for ${program}")
  endif()
  set(WINNOW_PROGRAM_MANIFEST ${winnow_resource_dir}/${program}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in
                 ${WINNOW_PROGRAM_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in
                 ${winnow_resource_dir}/${program}.rc @ONLY)
  target_sources(${program} PRIVATE ${winnow_resource_dir}/${program}.rc)
  # windres reads the manifest the script names; a changed manifest builds
  # the resource again.
  set_source_files_properties(${winnow_resource_dir}/${program}.rc TARGET_DIRECTORY ${program}
                              PROPERTIES OBJECT_DEPENDS ${WINNOW_PROGRAM_MANIFEST})
endforeach()

find_program(WINNOW_GROFF groff)
set(WINNOW_ZIP ${PROJECT_BINARY_DIR}/winnow-${PROJECT_VERSION}-windows-x64.zip)
set(winnow_zip_programs)
foreach(program ${WINNOW_PROGRAMS})
  list(APPEND winnow_zip_programs "$<TARGET_FILE:${program}>")
endforeach()
file(GLOB winnow_zip_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.1)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt.in
               ${PROJECT_BINARY_DIR}/windows-zip-readme.txt @ONLY)
add_custom_command(OUTPUT ${WINNOW_ZIP}
  COMMAND ${CMAKE_COMMAND}
    "-DZIP=${WINNOW_ZIP}"
    "-DSTAGE=${PROJECT_BINARY_DIR}/windows-zip"
    "-DSTRIP=${CMAKE_STRIP}"
    "-DGROFF=${WINNOW_GROFF}"
    "-DPROGRAMS=${winnow_zip_programs}"
    "-DPAGES=${winnow_zip_pages}"
    "-DREADME=${PROJECT_BINARY_DIR}/windows-zip-readme.txt"
    "-DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE"
    "-DCHANGELOG=${PROJECT_BINARY_DIR}/doc/changelog"
    -P ${PROJECT_SOURCE_DIR}/cmake/WindowsZip.cmake
  DEPENDS ${WINNOW_PROGRAMS} ${winnow_zip_pages} ${PROJECT_BINARY_DIR}/windows-zip-readme.txt
          ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/doc/changelog
          ${PROJECT_SOURCE_DIR}/cmake/WindowsZip.cmake
  COMMENT "Making ${WINNOW_ZIP}"
  VERBATIM)
add_custom_target(windows-zip DEPENDS ${WINNOW_ZIP})
