# The Debian package, made by CPack from what cmake/Install.cmake installs:
#   make deb   (or: cmake --build build --target programs && cd build && cpack -G DEB)
# leaves winnow_VERSION_ARCH.deb in the build directory. Its run-time
# dependencies are those dpkg-shlibdeps finds for the programs as built
# (with any optional library the build found), so it installs with
#   sudo apt install ./winnow_VERSION_ARCH.deb
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME winnow)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Winnow developers")
set(CPACK_PACKAGE_CONTACT "${WINNOW_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack the user file of a Corvane bulletin-board system")
set(CPACK_PACKAGE_DESCRIPTION
"Winnow is run from the home directory of a Corvane board while the board is
down. It drops unusable, deleted and long-inactive users from the user file,
writes the kept users in the compact record layout with a fresh name index,
and renumbers the last-read files of every message base to follow them.
Nothing of the board changes until the new files are complete on the disk,
and an interrupted run is finished by the next one.

The package holds winnow and its companion programs: winnow-undo (puts the
board back as it was before the last pack), winnow-report (what a pack would
do), winnow-index and winnow-journal (look into a name index or a run
journal) and winnow-sample-board (a sample board to try it on).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
