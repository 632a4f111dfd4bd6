# The product's identity for every layer: its name, and its version, written
# once in the top-level project(orvane VERSION …). The host's compiled-in
# version, the Windows version record and the Debian package are generated
# from it; the UI's package.json must say the same, or configuring fails.
include_guard(GLOBAL)

set(ORVANE_PRODUCT_NAME "Orvane Radio")
if(CMAKE_PROJECT_NAME STREQUAL "orvane")
  set(ORVANE_VERSION "${CMAKE_PROJECT_VERSION}")
else()
  # A layer configured on its own (cmake -S host …) reads the top-level line.
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt" _orvane_project_line
       REGEX "^project\\(orvane VERSION [0-9]+\\.[0-9]+\\.[0-9]+ ")
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" ORVANE_VERSION "${_orvane_project_line}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt")
endif()
if(NOT ORVANE_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "The product version '${ORVANE_VERSION}' is not x.y.z (top-level CMakeLists.txt, project(orvane VERSION …))")
endif()
set(ORVANE_VERSION_MAJOR "${CMAKE_MATCH_1}")
set(ORVANE_VERSION_MINOR "${CMAKE_MATCH_2}")
set(ORVANE_VERSION_PATCH "${CMAKE_MATCH_3}")

set(_orvane_ui_package "${CMAKE_CURRENT_LIST_DIR}/../ui/package.json")
if(EXISTS "${_orvane_ui_package}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_orvane_ui_package}")
  file(READ "${_orvane_ui_package}" _orvane_ui_json)
  string(JSON _orvane_ui_version ERROR_VARIABLE _orvane_ui_error GET "${_orvane_ui_json}" version)
  if(_orvane_ui_error)
    message(FATAL_ERROR "ui/package.json has no readable \"version\" (${_orvane_ui_error})")
  endif()
  if(NOT _orvane_ui_version STREQUAL ORVANE_VERSION)
    message(FATAL_ERROR "ui/package.json says version ${_orvane_ui_version}, the top-level CMakeLists.txt "
                        "project(orvane VERSION ${ORVANE_VERSION}): set both to the release's version")
  endif()
endif()
