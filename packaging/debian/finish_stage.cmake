# SPDX-License-Identifier: MIT
# Run by CPack on the staging tree before it is archived: drops the
# compiler's notes that stripping keeps, compresses the manual and the
# changelog as Debian wants them (gzip -9n: no name or time stamp inside),
# adds the copyright file and gives every directory mode 0755. Refuses a
# build that is not Release, and a changelog without this version. Sets
# SOURCE_DATE_EPOCH, when the builder has not, to the newest changelog
# entry's date (or the last commit's), so that every time stamp in the
# archives is that one and two builds of one commit give the same bytes.

set(stage ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX})
set(doc ${stage}/share/doc/${CPACK_PACKAGE_NAME})
set(man1 ${stage}/share/man/man1)
foreach(page kestralin.1 kestralin-batch.1)
  if(NOT EXISTS ${man1}/${page})
    message(FATAL_ERROR "the staging tree has no manual at ${man1}/${page}")
  endif()
endforeach()

if(NOT CPACK_KESTRALIN_BUILD STREQUAL "Release")
  message(FATAL_ERROR "packages are made from plain Release builds, not from this ${CPACK_KESTRALIN_BUILD} one: "
                      "configure a build tree with -DCMAKE_BUILD_TYPE=Release and no sanitizers")
endif()

# The changelog's newest entry must be this version's.
file(READ ${CPACK_KESTRALIN_DEBIAN_DIR}/changelog head LIMIT 200)
string(REGEX MATCH "^[^\n]*" newest "${head}")
if(NOT newest MATCHES "^${CPACK_PACKAGE_NAME} \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog has no entry for version ${CPACK_PACKAGE_VERSION} "
                      "at its top (found \"${newest}\")")
endif()

# CPack stamps the archives and their members with this time.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(epoch "")
  find_program(DPKG_PARSECHANGELOG dpkg-parsechangelog)
  if(DPKG_PARSECHANGELOG)
    execute_process(COMMAND ${DPKG_PARSECHANGELOG} -l ${CPACK_KESTRALIN_DEBIAN_DIR}/changelog -S Timestamp
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  find_program(GIT git)
  if(NOT epoch MATCHES "^[0-9]+$" AND GIT)
    execute_process(COMMAND ${GIT} -C ${CPACK_KESTRALIN_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "no date for the package's time stamps: dpkg-parsechangelog cannot read "
                        "packaging/debian/changelog and this is no git checkout; set SOURCE_DATE_EPOCH")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

foreach(program kestralin kestralin-batch)
  execute_process(COMMAND ${CPACK_KESTRALIN_OBJCOPY} --remove-section=.comment --remove-section=.note
                          ${stage}/bin/${program} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

find_program(GZIP gzip REQUIRED)
foreach(page kestralin.1 kestralin-batch.1)
  execute_process(COMMAND ${GZIP} -9nf ${man1}/${page} COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(MAKE_DIRECTORY ${doc})
file(COPY_FILE ${CPACK_KESTRALIN_DEBIAN_DIR}/copyright ${doc}/copyright)
execute_process(COMMAND ${GZIP} -9nc ${CPACK_KESTRALIN_DEBIAN_DIR}/changelog
                OUTPUT_FILE ${doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${man1}/kestralin.1.gz ${doc}/copyright ${doc}/changelog.gz
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The staging tree's directories are made under the builder's umask.
file(GLOB_RECURSE dirs LIST_DIRECTORIES true ${stage}/*)
foreach(dir ${stage} ${dirs})
  if(IS_DIRECTORY ${dir})
    file(CHMOD ${dir} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
