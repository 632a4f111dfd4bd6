# The Debian package made from this build tree (cpack), unpacked into a scratch
# root, checked, and its program started under a virtual display.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneTestTools.cmake)
get_filename_component(_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
orvane_test_suite(_package "the Debian package test (host_package)" NEEDS bash dpkg-deb display xdotool)
if(_package)
  add_test(NAME host_package
    COMMAND "${_repo}/scripts/with-display" "${_repo}/host/tests/package_test.sh" "${CMAKE_BINARY_DIR}"
    WORKING_DIRECTORY "${_repo}")
  set_tests_properties(host_package PROPERTIES
    LABELS "package"
    RESOURCE_LOCK virtual_display
    TIMEOUT 300)
endif()

# make package's configuration refuses a missing or repository key and trusts
# the key it is given (a throwaway pair made with minisign -G -W).
orvane_test_suite(_release_key "the release key test (host_release_key)" NEEDS bash minisign)
if(_release_key)
  add_test(NAME host_release_key COMMAND "${_repo}/host/tests/release_key_test.sh" WORKING_DIRECTORY "${_repo}")
  set_tests_properties(host_release_key PROPERTIES LABELS "package" TIMEOUT 600)
endif()
