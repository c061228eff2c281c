# SPDX-License-Identifier: MIT
# The Debian package: `cpack -G DEB` in a Release build tree makes
# kestralin_<version>_<arch>.deb with the program, its manual, the copyright
# file and the changelog.

set(CPACK_PACKAGE_NAME kestralin)
set(CPACK_PACKAGE_VENDOR "kestralin maintainers")
set(CPACK_PACKAGE_CONTACT "kestralin maintainers <maintainers@users.noreply.c-seed-678126b7.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert PNM images into FITS files")
set(CPACK_PACKAGE_DESCRIPTION
  "kestralin is a Unix filter that reads one PBM, PGM or PPM image, plain or raw,
with maximum sample values up to 65535, from a file or standard input, and
writes it to standard output as a FITS file, the image format of astronomy.
Every FITS reader gets back exactly the samples that went in; a bad input
gives one line on standard error and no output. kestralin-batch converts
many images at once, each in a child of its own, so that none is ever left
half-written.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The manual is gzipped and the Debian documents are added in the staging
# tree, so that a plain `cmake --install` still puts the bare manual in place.
set(CPACK_KESTRALIN_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CPACK_KESTRALIN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_KESTRALIN_OBJCOPY ${CMAKE_OBJCOPY})
# Packages are made only of an optimised build of the plain program.
set(CPACK_KESTRALIN_BUILD "${CMAKE_BUILD_TYPE}")
if(KESTRALIN_SANITIZE OR KESTRALIN_FUZZ)
  set(CPACK_KESTRALIN_BUILD "${CMAKE_BUILD_TYPE} with sanitizers")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish_stage.cmake)

include(CPack)
