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

# make package's configuration refuses a missing or repository key and trusts
# the key it is given (a throwaway pair made with minisign -G -W).
find_program(ORVANE_MINISIGN minisign)
if(ORVANE_MINISIGN)
  add_test(NAME host_release_key COMMAND "${_repo}/host/tests/release_key_test.sh" WORKING_DIRECTORY "${_repo}")
  set_tests_properties(host_release_key PROPERTIES LABELS "package" TIMEOUT 600)
endif()
