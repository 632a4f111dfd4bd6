# The overlay window manager's tests beyond the unit tests: the real host under
# a virtual display. (Its Windows platform layer runs under Wine: wine.cmake.)
get_filename_component(_window_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

if(NOT WIN32)
  find_package(X11 REQUIRED)
  add_executable(window_recorder tests/window_recorder.cpp)
  target_link_libraries(window_recorder PRIVATE X11::X11)
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME host_window_integration
    COMMAND "${_window_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_window_repo}/host/tests/integration/window.test.mjs"
    WORKING_DIRECTORY "${_window_repo}")
  set_tests_properties(host_window_integration PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration"
    TIMEOUT 240
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_WINDOW_RECORDER=$<TARGET_FILE:window_recorder>")

  # Two monitors need Xorg's dummy driver; the test starts its own server.
  find_program(ORVANE_XORG Xorg)
  find_file(ORVANE_XORG_DUMMY dummy_drv.so PATHS /usr/lib/xorg/modules/drivers NO_DEFAULT_PATH)
  if(ORVANE_XORG AND ORVANE_XORG_DUMMY)
    add_test(NAME host_window_monitors
      COMMAND "${NODE_EXECUTABLE}" --test --test-concurrency=1
              "${_window_repo}/host/tests/integration/window_monitors.test.mjs"
      WORKING_DIRECTORY "${_window_repo}")
    set_tests_properties(host_window_monitors PROPERTIES
      LABELS "host;host-integration"
      TIMEOUT 180
      ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>")
  else()
    message(STATUS "Orvane host: Xorg's dummy driver missing; the two-monitor placement test is skipped")
  endif()
endif()
