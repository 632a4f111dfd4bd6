# A stand-in for vcpkg's toolchain file (the windows-msvc presets name
# $env{VCPKG_ROOT}/scripts/buildsystems/vcpkg.cmake): like the real one, it puts
# the installed triplet and Qt's folder on the search paths; the compilers are
# mingw-w64's, since this machine has no MSVC.
include("${CMAKE_CURRENT_LIST_DIR}/../../../../../toolchains/x86_64-w64-mingw32.cmake")
set(_vcpkg_installed "${CMAKE_CURRENT_LIST_DIR}/../../installed/x64-windows")
get_filename_component(_vcpkg_installed "${_vcpkg_installed}" ABSOLUTE)
list(APPEND CMAKE_FIND_ROOT_PATH "${_vcpkg_installed}")
list(APPEND CMAKE_PREFIX_PATH "${_vcpkg_installed}")
if(DEFINED ENV{QTDIR})
  list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{QTDIR}")
endif()
