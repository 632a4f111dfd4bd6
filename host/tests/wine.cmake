# The host's core and its Windows platform layer as one Windows program
# (host/tests/wine), cross-built with mingw-w64 and run under Wine: the build
# is a test, the fixture the run needs.
get_filename_component(_wine_host "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

find_program(ORVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(ORVANE_WINE wine)
find_program(ORVANE_XVFB Xvfb)
set(ORVANE_GTEST_SOURCE "/usr/src/googletest/googletest" CACHE PATH "GoogleTest's sources, built for Windows")
if(WIN32)
  # On Windows the core's unit tests run natively (host_unit_tests).
elseif(NOT ORVANE_MINGW_CXX OR NOT ORVANE_WINE OR NOT ORVANE_XVFB)
  message(STATUS "Orvane host: mingw-w64 (posix), Wine or Xvfb missing; the Windows test program is skipped "
                 "(scripts/install-deps installs them)")
elseif(NOT EXISTS "${ORVANE_GTEST_SOURCE}/src/gtest-all.cc")
  message(STATUS "Orvane host: GoogleTest's sources are not in ${ORVANE_GTEST_SOURCE}; the Windows test program "
                 "is skipped (Debian: googletest)")
else()
  find_path(ORVANE_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
  # Only the JSON headers, not the rest of the build machine's include folder.
  set(_wine_json "${CMAKE_CURRENT_BINARY_DIR}/windows-json-include")
  file(MAKE_DIRECTORY "${_wine_json}")
  file(REMOVE "${_wine_json}/nlohmann")
  file(CREATE_LINK "${ORVANE_NLOHMANN_INCLUDE}/nlohmann" "${_wine_json}/nlohmann" SYMBOLIC)
  # Wine sees the build machine's root as drive Z:.
  get_filename_component(_wine_bridge "${_wine_host}/../ui/src/radio/bridge.ts" ABSOLUTE)
  set(_wine_out "${CMAKE_CURRENT_BINARY_DIR}/windows-tests")
  set(_wine_cache "")
  foreach(_pair
      "ORVANE_HOST_DIR=${_wine_host}" "ORVANE_GENERATED_DIR=${ORVANE_GENERATED_DIR}"
      "ORVANE_JSON_INCLUDE=${_wine_json}" "ORVANE_GTEST_SOURCE=${ORVANE_GTEST_SOURCE}"
      "ORVANE_PROJECT_VERSION=${ORVANE_VERSION}" "ORVANE_UI_BRIDGE_SOURCE=Z:${_wine_bridge}"
      "ORVANE_APP_ID=${ORVANE_APP_ID}" "ORVANE_DEFAULT_SERVICE_ORIGIN=${ORVANE_DEFAULT_SERVICE_ORIGIN}"
      "ORVANE_SERVICE_ORIGIN=${_service_origin}" "ORVANE_UPDATE_ORIGIN=${ORVANE_UPDATE_ORIGIN}"
      "ORVANE_DEV_SERVER_URL=${_dev_server_url}" "ORVANE_UPDATER_PUBKEY=${ORVANE_UPDATER_PUBKEY_EFFECTIVE}"
      "CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}" "CMAKE_BUILD_TYPE=")
    string(FIND "${_pair}" "=" _eq)
    string(SUBSTRING "${_pair}" 0 ${_eq} _name)
    math(EXPR _eq "${_eq} + 1")
    string(SUBSTRING "${_pair}" ${_eq} -1 _value)
    string(APPEND _wine_cache "set(${_name} [==[${_value}]==] CACHE STRING \"\" FORCE)\n")
  endforeach()
  file(WRITE "${_wine_out}-cache.cmake" "${_wine_cache}")
  add_test(NAME host_windows_build
    COMMAND "${CMAKE_COMMAND}" -DSOURCE=${CMAKE_CURRENT_LIST_DIR}/wine -DBINARY=${_wine_out}
            -DCACHE=${_wine_out}-cache.cmake "-DGENERATOR=${CMAKE_GENERATOR}" -P ${CMAKE_CURRENT_LIST_DIR}/wine/build.cmake)
  set_tests_properties(host_windows_build PROPERTIES LABELS "host;windows" TIMEOUT 900
    FIXTURES_SETUP host_windows_exe)
  add_test(NAME host_windows_wine
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/wine/run-wine" "${_wine_out}/wine-prefix" "${_wine_out}/host_windows_tests.exe")
  set_tests_properties(host_windows_wine PROPERTIES LABELS "host;windows" TIMEOUT 300
    FIXTURES_REQUIRED host_windows_exe RESOURCE_LOCK wine)
endif()
