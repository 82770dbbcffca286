# Makes the zip of the Windows programs (cmake/WindowsPackage.cmake runs it):
#   cmake -DZIP=... -DSTAGE=... -DSTRIP=... -DGROFF=... -DPROGRAMS=a.exe;...
#         -DPAGES=page.1;... -DREADME=... -DLICENSE=... -DCHANGELOG=...
#         -P cmake/WindowsZip.cmake
# Everything is put flat into STAGE first: each program stripped, each text
# with CRLF line ends (README.txt, NAME.txt for each page NAME.1 as groff
# sets it in plain ASCII, LICENSE.txt, CHANGELOG.txt); then the zip holds
# exactly those files, with no folder.
cmake_minimum_required(VERSION 3.25)

foreach(setting ZIP STAGE STRIP GROFF PROGRAMS PAGES README LICENSE CHANGELOG)
  if("${${setting}}" STREQUAL "" OR "${${setting}}" MATCHES "-NOTFOUND$")
    message(FATAL_ERROR "WindowsZip.cmake: ${setting} is not set (groff: the package groff-base)")
  endif()
endforeach()

file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
file(REMOVE "${ZIP}")
set(members)

foreach(program ${PROGRAMS})
  get_filename_component(name "${program}" NAME)
  execute_process(COMMAND "${STRIP}" --strip-all -o "${STAGE}/${name}" "${program}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "WindowsZip.cmake: ${STRIP} failed for ${program}")
  endif()
  list(APPEND members "${name}")
endforeach()

# Text with CRLF line ends, whatever ends its lines now.
function(write_crlf text name)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${STAGE}/${name}" "${text}")
endfunction()

file(READ "${README}" text)
write_crlf("${text}" README.txt)
list(APPEND members README.txt)

foreach(page ${PAGES})
  get_filename_component(name "${page}" NAME_WE)
  # Plain text: no bold or underline by overstriking, no colour sequences.
  # UTF-8, for the few letters of the examples (an accented name); the
  # hyphens and bullets groff sets for a terminal are the ASCII ones, which
  # every viewer of Windows shows.
  execute_process(COMMAND "${GROFF}" -t -man -Tutf8 -P-c -P-b -P-u "${page}"
                  OUTPUT_VARIABLE text RESULT_VARIABLE result ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT errors STREQUAL "")
    message(FATAL_ERROR "WindowsZip.cmake: groff failed for ${page}: ${errors}")
  endif()
  string(REPLACE "‐" "-" text "${text}")
  string(REPLACE "—" "--" text "${text}")
  string(REPLACE "•" "*" text "${text}")
  write_crlf("${text}" "${name}.txt")
  list(APPEND members "${name}.txt")
endforeach()

file(READ "${LICENSE}" text)
write_crlf("${text}" LICENSE.txt)
file(READ "${CHANGELOG}" text)
write_crlf("${text}" CHANGELOG.txt)
list(APPEND members LICENSE.txt CHANGELOG.txt)

execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${ZIP}" --format=zip -- ${members}
                WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "WindowsZip.cmake: the zip could not be made")
endif()
