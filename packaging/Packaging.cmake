# SPDX-License-Identifier: GPL-2.0-or-later
# Debian packages from the tree: `cmake --workflow --preset package` (or
# `cpack -G DEB` in a Release build) makes kestrel_<version>_<arch>.deb (the
# command line) and, when the window is built, kestrel-gui_<version>_<arch>.deb.
# Two packages, so that the command line alone pulls no Qt.

set(KESTREL_DEB_REVISION 1)
set(KESTREL_DEB_VERSION "${PROJECT_VERSION}-${KESTREL_DEB_REVISION}")

# The change log's newest entry must be this version.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog KESTREL_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT KESTREL_CHANGELOG_HEAD MATCHES "^kestrel \\(${KESTREL_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not start with version ${KESTREL_DEB_VERSION}")
endif()

# The copyright file and the compressed change log of each package; only
# the packages install them (a plain install has LICENSE in the tree).
set(KESTREL_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(
  OUTPUT ${KESTREL_DEB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${KESTREL_DEB_CHANGELOG}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  COMMENT "Compressing the package change log"
  VERBATIM)
add_custom_target(kestrel_deb_changelog ALL DEPENDS ${KESTREL_DEB_CHANGELOG})

set(KESTREL_DEB_COMPONENTS cli)
if(KESTREL_BUILD_GUI)
  list(APPEND KESTREL_DEB_COMPONENTS gui)
endif()
foreach(component IN LISTS KESTREL_DEB_COMPONENTS)
  if(component STREQUAL "cli")
    set(package kestrel)
  else()
    set(package kestrel-gui)
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${KESTREL_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR "The Kestrel developers")
set(CPACK_PACKAGE_CONTACT "The Kestrel developers <kestrel@example.org>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.example.org/kestrel/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${KESTREL_DEB_COMPONENTS})
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KESTREL_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME kestrel)
set(CPACK_DEBIAN_CLI_PACKAGE_SUGGESTS "kestrel-gui, ffmpeg, parallel")
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "MPEG-1 and Video CD converter (command line)
Kestrel converts AVI files into MPEG-1 system streams (.mpg), Video CD
included, with its own MPEG-1 video encoder, Layer II audio encoder and
system stream multiplexer. Compressed video and audio in the AVI file are
decoded with libavcodec.
.
Jobs are kept in a job list shared with the desktop window and converted
in order; several processes or machines (GNU parallel, Slurm) may work
through one list together. This package holds the kestrel command, its
manual page and its bash and zsh completion.")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME kestrel-gui)
# The window reads compressed sources through the command line package's
# codec plug-in (/usr/lib/<triplet>/kestrel/).
set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS "qt6-qpa-plugins, kestrel (= ${KESTREL_DEB_VERSION})")
# The SVG plug-in draws the window icon sharp (a small bitmap without it).
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good, gstreamer1.0-libav, libqt6svg6")
set(CPACK_COMPONENT_GUI_DESCRIPTION
    "MPEG-1 and Video CD converter (desktop window)
Kestrel converts AVI files into MPEG-1 system streams (.mpg), Video CD
included, with its own MPEG-1 video encoder, Layer II audio encoder and
system stream multiplexer.
.
This package holds kestrel-gui, the Qt 6 desktop window over the job list:
jobs are added with the Options dialog's choices of profile, bit rates and
frame rate, converted in order and played in the window's preview. Its
desktop entry offers it for video files.")

include(CPack)
