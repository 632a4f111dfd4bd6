# Tests of the real host under a virtual display (scripts/with-display).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneTestTools.cmake)
get_filename_component(_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

# The tool the node tests (and the end-to-end tests) use to find and poke windows.
orvane_test_suite(_x11_tool "the X11 test tool (x11_test_tool)" NEEDS x11)
if(_x11_tool)
  add_executable(x11_test_tool tests/x11_test_tool.cpp)
  target_link_libraries(x11_test_tool PRIVATE X11::X11)
endif()

orvane_test_suite(_integration "the host's integration tests (host_integration, host_instance, \
host_release_switches, host_shutdown_sanitized)" NEEDS x11 display node xdotool)
if(_integration)
  add_test(NAME host_integration
    COMMAND "${_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_repo}/host/tests/integration/host.test.mjs"
    WORKING_DIRECTORY "${_repo}")
  set_tests_properties(host_integration PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration"
    TIMEOUT 240
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_X11_TOOL=$<TARGET_FILE:x11_test_tool>;ORVANE_UI_DIST=${_ui_dist};ORVANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}")
endif()

# One radio per user, the relaunch's wait, quit signals before the event loop.
if(_integration)
  add_test(NAME host_instance
    COMMAND "${_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_repo}/host/tests/integration/instance.test.mjs"
    WORKING_DIRECTORY "${_repo}")
  set_tests_properties(host_instance PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration"
    TIMEOUT 240
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>")
endif()

# The shell in-process under the display: tray menu, window events, quit status.
orvane_test_suite(_shell "the in-process shell test (host_shell_tests)" NEEDS display)
if(_shell)
  add_executable(host_shell_tests tests/shell_test.cpp ${ORVANE_RESOURCES})
  target_link_libraries(host_shell_tests PRIVATE orvane_host_shell GTest::gtest)
  orvane_warnings(host_shell_tests)
  add_test(NAME host_shell_tests
    COMMAND "${_repo}/scripts/with-display" $<TARGET_FILE:host_shell_tests>)
  set_tests_properties(host_shell_tests PROPERTIES LABELS "host;host-integration" TIMEOUT 120
    RESOURCE_LOCK virtual_display)
endif()

# A release ignores the developer's switches: the program built as a release
# starts, against the test build started the same way.
if(_integration AND TARGET orvane-radio-as-release)
  add_test(NAME host_release_switches
    COMMAND "${_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_repo}/host/tests/integration/release.test.mjs"
    WORKING_DIRECTORY "${_repo}")
  set_tests_properties(host_release_switches PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration"
    TIMEOUT 240
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_RELEASE_HOST_BIN=$<TARGET_FILE:orvane-radio-as-release>")
endif()

# Killed at random moments of start-up and shutdown, under the sanitizers.
if(_integration AND TARGET orvane-radio-asan)
  add_test(NAME host_shutdown_sanitized
    COMMAND "${_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_repo}/host/tests/integration/shutdown.test.mjs"
    WORKING_DIRECTORY "${_repo}")
  set_tests_properties(host_shutdown_sanitized PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration;sanitize"
    TIMEOUT 600
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_ASAN_HOST_BIN=$<TARGET_FILE:orvane-radio-asan>")
endif()
