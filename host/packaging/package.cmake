# The Debian package of the host (cpack -G DEB, or scripts/package for a
# release), or on Windows the WiX source of its MSI. Either holds the install
# component "orvane-radio" and nothing else, so whatever else in the tree gains
# install rules never reaches a user.
#
# Name and version are the build's own (cmake/OrvaneVersion.cmake), the ones
# compiled into the program (and its Windows version record), so the package
# can never announce a version the program does not report.

set(ORVANE_INSTALL_COMPONENT orvane-radio)
set(ORVANE_EXECUTABLE orvane-radio)
set(ORVANE_ICON_NAME orvane-radio)
set(ORVANE_HOST_VERSION "${ORVANE_VERSION}")

# Deployment settings of the package, beside the service origins and the update key.
set(ORVANE_PACKAGE_MAINTAINER "Orvane Radio maintainers <maintainers@orvane.net>" CACHE STRING
    "Maintainer field of the Debian package")
set(ORVANE_PACKAGE_HOMEPAGE "https://orvane.net" CACHE STRING "Homepage field of the Debian package")

if(WIN32)
  # Windows: an MSI made with the WiX Toolset from the staged install tree (the
  # steps are in host/README.md, "Windows"); no CPack generator.
  set(ORVANE_MSI_MANUFACTURER "${ORVANE_PRODUCT_NAME}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/windows/orvane-radio.wxs.in"
                 "${CMAKE_CURRENT_BINARY_DIR}/${ORVANE_EXECUTABLE}.wxs" @ONLY)
  return()
endif()

configure_file("${CMAKE_CURRENT_LIST_DIR}/orvane-radio.desktop.in"
               "${CMAKE_CURRENT_BINARY_DIR}/${ORVANE_EXECUTABLE}.desktop" @ONLY)
set(ORVANE_DESKTOP_ENTRY "${CMAKE_CURRENT_BINARY_DIR}/${ORVANE_EXECUTABLE}.desktop")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${ORVANE_EXECUTABLE}")
set(CPACK_PACKAGE_VERSION "${ORVANE_HOST_VERSION}")
set(CPACK_PACKAGE_VENDOR "${ORVANE_PRODUCT_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "two-way radio overlay for online dispatch services")
# The long description as Debian wants it: lines under 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "${ORVANE_PRODUCT_NAME} puts a handheld two-way radio on the screen, above a"
  "full-screen game, and links it to a dispatch service's voice channels: pair"
  "the device once in the browser, tune a channel, talk with a global"
  "push-to-talk key under the service's floor control, hear the other units,"
  "and raise an emergency. Clicks outside the drawn radio go through to the game.")
set(CPACK_PACKAGE_CONTACT "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ORVANE_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Libraries from what the program links (Qt WebEngine and the rest); the
# browser opens links through xdg-open, and the device token goes to the
# desktop's secret service when one runs (else a file in the user's data).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Only the host's component, from this build tree.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${CMAKE_PROJECT_NAME};${ORVANE_INSTALL_COMPONENT};/")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
