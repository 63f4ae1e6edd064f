# Installation and the Debian package: `cmake --install build [--prefix P]`, `cpack -G DEB` in the
# build folder. Only the tool, its man page and the README are installed; the sample and test
# programs stay in the build folder.

include(GNUInstallDirs)

# Folders that installing creates get the usual modes whatever the umask of the one who builds it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS morvextexture RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/morvextexture.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(MORVEX_PACKAGE_VERSION "${PROJECT_VERSION}")
if(MORVEX_PACKAGE_VERSION STREQUAL "")
  set(MORVEX_PACKAGE_VERSION 1.0.0)
endif()
set(MORVEX_PACKAGE_MAINTAINER "morvextexture maintainers <maintainers@morvextexture.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME morvextexture)
set(CPACK_PACKAGE_VENDOR "morvextexture")
set(CPACK_PACKAGE_VERSION ${MORVEX_PACKAGE_VERSION})
string(REGEX MATCH "^([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ ${MORVEX_PACKAGE_VERSION})
set(CPACK_PACKAGE_VERSION_MAJOR ${CMAKE_MATCH_1})
set(CPACK_PACKAGE_VERSION_MINOR ${CMAKE_MATCH_2})
set(CPACK_PACKAGE_VERSION_PATCH ${CMAKE_MATCH_3})
set(CPACK_PACKAGE_CONTACT "${MORVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list and export the textures of a game's texture cache")
# The long description, in lines short enough for a terminal: dpkg shows it below the summary.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "morvextexture reads a texture cache (a catalogue file that names every\n"
    "texture and a data file of zlib-compressed payloads), lists it and exports\n"
    "its DXT1/DXT5 block-compressed textures as TGA, PNG or DDS images: one by\n"
    "name, or all of them, or those whose names match a pattern, on every core.\n"
    "An export only ever leaves the old file or the complete new one.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # morvextexture_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MORVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the packages of every shared library the tool links (zlib, the C++
# runtime, libdeflate), so the list never goes stale when a library is added.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Without dpkg-shlibdeps CPack would build a package that declares no dependencies at all and
# only say so in passing: refuse instead. This file runs when cpack does, on its machine.
set(MORVEX_CPACK_PROJECT_CONFIG ${PROJECT_BINARY_DIR}/morvex_cpack_config.cmake)
file(WRITE ${MORVEX_CPACK_PROJECT_CONFIG} [=[
if(CPACK_GENERATOR STREQUAL "DEB")
  cmake_policy(SET CMP0109 NEW)  # executable, as CPack's own search wants it
  find_program(MORVEX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT MORVEX_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (apt-get install dpkg-dev): without it the "
                        "package would declare no dependencies")
  endif()
endif()
]=])
set(CPACK_PROJECT_CONFIG_FILE ${MORVEX_CPACK_PROJECT_CONFIG})

# A source package holds the sources only, not build folders or generated benchmark data.
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build[^/]*/" "/bench/scratch/" "/sample/"
    "/fuzz/findings/")

include(CPack)
