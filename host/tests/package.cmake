# The Debian package made from this build tree (cpack), unpacked into a scratch
# root, checked, and its program started under a virtual display.
get_filename_component(_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
add_test(NAME host_package
  COMMAND "${_repo}/scripts/with-display" "${_repo}/host/tests/package_test.sh" "${CMAKE_BINARY_DIR}"
  WORKING_DIRECTORY "${_repo}")
set_tests_properties(host_package PROPERTIES
  LABELS "package"
  RESOURCE_LOCK virtual_display
  TIMEOUT 300)
