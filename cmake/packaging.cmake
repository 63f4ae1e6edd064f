# Installation and the Debian package: `cmake --install build [--prefix P] [--strip]`,
# `cpack -G DEB` in the build folder. Installed: the tool, its man page (gzipped), and in the doc
# folder the README, the changelog (gzipped) and the machine-readable copyright file. The sample
# and test programs stay in the build folder.

include(GNUInstallDirs)

# Folders that installing creates get the usual modes whatever the umask of the one who builds it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# gzip -9n as Debian compresses documentation: the smallest files, and no name or time stamp in
# them, so the same sources give the same package.
find_program(MORVEX_GZIP gzip REQUIRED)
set(MORVEX_DOC_DIR ${PROJECT_BINARY_DIR}/doc)
set(MORVEX_MAN_PAGE_GZ ${MORVEX_DOC_DIR}/morvextexture.1.gz)
set(MORVEX_CHANGELOG_GZ ${MORVEX_DOC_DIR}/changelog.gz)
foreach(pair "man/morvextexture.1|${MORVEX_MAN_PAGE_GZ}" "changelog|${MORVEX_CHANGELOG_GZ}")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 compressed)
  add_custom_command(OUTPUT ${compressed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MORVEX_DOC_DIR}
    COMMAND ${MORVEX_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${source} > ${compressed}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}" VERBATIM)
endforeach()
add_custom_target(morvex_docs ALL DEPENDS ${MORVEX_MAN_PAGE_GZ} ${MORVEX_CHANGELOG_GZ})

# The copyright file in the Debian format (DEP-5), its licence text taken from LICENSE, so the
# two never differ.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE MORVEX_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${MORVEX_LICENSE}")
set(MORVEX_COPYRIGHT_HOLDERS "${CMAKE_MATCH_1}")
string(FIND "${MORVEX_LICENSE}" "Permission is hereby granted" MORVEX_LICENSE_START)
if(MORVEX_COPYRIGHT_HOLDERS STREQUAL "" OR MORVEX_LICENSE_START LESS 0)
  message(FATAL_ERROR "LICENSE holds no MIT licence with a \"Copyright (c)\" line")
endif()
string(SUBSTRING "${MORVEX_LICENSE}" ${MORVEX_LICENSE_START} -1 MORVEX_LICENSE_TEXT)
string(STRIP "${MORVEX_LICENSE_TEXT}" MORVEX_LICENSE_TEXT)
# A continuation line starts with a space; an empty line of the text is written " .".
string(REPLACE "\n" "\n " MORVEX_LICENSE_TEXT " ${MORVEX_LICENSE_TEXT}")
string(REPLACE "\n \n" "\n .\n" MORVEX_LICENSE_TEXT "${MORVEX_LICENSE_TEXT}")
set(MORVEX_COPYRIGHT_FILE ${MORVEX_DOC_DIR}/copyright)
file(WRITE ${MORVEX_COPYRIGHT_FILE}
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: morvextexture\n"
  "\n"
  "Files: *\n"
  "Copyright: ${MORVEX_COPYRIGHT_HOLDERS}\n"
  "License: Expat\n"  # Debian's name of the MIT licence
  "${MORVEX_LICENSE_TEXT}\n")

install(TARGETS morvextexture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripping leaves the compiler's notes (.comment, .note), which only the build needs: take them
# out too when installing stripped, as Debian's own packages are. cpack strips the same way.
string(CONFIGURE [[
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note
                            "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/morvextexture"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
]] MORVEX_STRIP_NOTES @ONLY)
install(CODE "${MORVEX_STRIP_NOTES}")
install(FILES ${MORVEX_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${MORVEX_CHANGELOG_GZ} ${MORVEX_COPYRIGHT_FILE}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Maintainer field: whoever builds the package for others sets it (README, Install).
set(MORVEX_PACKAGE_MAINTAINER "morvextexture maintainers <maintainers@morvextexture.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME morvextexture)
set(CPACK_PACKAGE_VENDOR "morvextexture")
# The version has no Debian revision: the project packages itself, so lintian takes the package
# as native and wants its changelog as changelog.gz (whose first entry must carry this version).
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MORVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "list, export and import the textures of a game's texture cache")
# The long description, in lines short enough for a terminal: dpkg shows it below the summary.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "morvextexture reads a texture cache (a catalogue file that names every\n"
    "texture and a data file of zlib-compressed payloads), lists it and exports\n"
    "its DXT1/DXT5 block-compressed textures as TGA, PNG or DDS images: one by\n"
    "name, or all of them, or those whose names match a pattern, on every core.\n"
    "An export only ever leaves the old file or the complete new one.\n"
    "It imports edited images back into the cache, encoding them into the\n"
    "texture's format, with a dry run that shows what would change, and undoes\n"
    "every import with --restore: the game's files again, byte for byte.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # morvextexture_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the packages of every shared library the tool links (zlib, the C++
# runtime), so the list never goes stale when a library is added.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# This file runs when cpack does, on its machine. Without dpkg-shlibdeps CPack would build a
# package that declares no dependencies at all and only say so in passing; a changelog whose
# first entry is not this version would tell the user of the package a wrong story: refuse both.
set(MORVEX_CPACK_PROJECT_CONFIG ${PROJECT_BINARY_DIR}/morvex_cpack_config.cmake)
string(CONFIGURE [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  cmake_policy(SET CMP0109 NEW)  # executable, as CPack's own search wants it
  find_program(MORVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT MORVEX_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (apt-get install dpkg-dev): without it the "
                        "package would declare no dependencies")
  endif()
  file(STRINGS "@PROJECT_SOURCE_DIR@/changelog" MORVEX_CHANGELOG_TOP LIMIT_COUNT 1)
  if(NOT MORVEX_CHANGELOG_TOP MATCHES "^morvextexture [(]([^)]*)[)] " OR
     NOT CMAKE_MATCH_1 STREQUAL CPACK_PACKAGE_VERSION)
    message(FATAL_ERROR "the first entry of changelog is not version ${CPACK_PACKAGE_VERSION}: "
                        "'${MORVEX_CHANGELOG_TOP}'")
  endif()
endif()
]=] MORVEX_CPACK_CHECKS @ONLY)
file(WRITE ${MORVEX_CPACK_PROJECT_CONFIG} "${MORVEX_CPACK_CHECKS}")
set(CPACK_PROJECT_CONFIG_FILE ${MORVEX_CPACK_PROJECT_CONFIG})

# A source package holds the sources only, not build folders or generated benchmark data.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/bench/scratch/" "/sample/"
    "/fuzz/findings/")

include(CPack)
