# The overlay window manager's tests beyond the unit tests: the real host under
# a virtual display. (Its Windows platform layer runs under Wine: wine.cmake.)
get_filename_component(_window_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneTestTools.cmake)
orvane_test_suite(_window_x11 "the window integration test (host_window_integration)" NEEDS x11 display node xdotool)
if(_window_x11)
  add_executable(window_recorder tests/window_recorder.cpp)
  target_link_libraries(window_recorder PRIVATE X11::X11)
  add_test(NAME host_window_integration
    COMMAND "${_window_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_window_repo}/host/tests/integration/window.test.mjs"
    WORKING_DIRECTORY "${_window_repo}")
  set_tests_properties(host_window_integration PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration"
    TIMEOUT 240
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_WINDOW_RECORDER=$<TARGET_FILE:window_recorder>")
  # The radio's size. A screen that stays whole in logical pixels at 150 %
  # (QT_SCALE_FACTOR) and holds the radio at 150 % on it.
  add_test(NAME host_window_size
    COMMAND "${_window_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_window_repo}/host/tests/integration/window_size.test.mjs"
    WORKING_DIRECTORY "${_window_repo}")
  set_tests_properties(host_window_size PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration"
    TIMEOUT 240
    ENVIRONMENT "ORVANE_SCREEN=2880x1800x24;ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_WINDOW_RECORDER=$<TARGET_FILE:window_recorder>;ORVANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}")
endif()

# Two monitors need Xorg's dummy driver; the test starts its own server.
orvane_test_suite(_window_monitors "the two-monitor placement test (host_window_monitors)"
  NEEDS x11 xorg-dummy node xdotool)
if(_window_monitors)
  add_test(NAME host_window_monitors
    COMMAND "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_window_repo}/host/tests/integration/window_monitors.test.mjs"
    WORKING_DIRECTORY "${_window_repo}")
  set_tests_properties(host_window_monitors PROPERTIES
    LABELS "host;host-integration"
    TIMEOUT 180
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>")
endif()

# The radio over a full-screen game that has the focus, under openbox with
# xcompmgr, and again under Xfce's window manager with its own compositor.
orvane_test_suite(_window_fullscreen "the full-screen game test (host_window_fullscreen)" NEEDS x11 display node xdotool)
orvane_test_suite(_window_fullscreen_xfwm4 "the full-screen game test under xfwm4 (host_window_fullscreen_xfwm4)"
  NEEDS x11 display node xdotool xfwm4 dbus-daemon)
foreach(_wm IN ITEMS openbox xfwm4)
  set(_name host_window_fullscreen)
  set(_registered ${_window_fullscreen})
  if(_wm STREQUAL "xfwm4")
    set(_name host_window_fullscreen_xfwm4)
    set(_registered ${_window_fullscreen_xfwm4})
  endif()
  if(_registered AND TARGET x11_test_tool)
    add_test(NAME ${_name}
      COMMAND "${_window_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
              "${_window_repo}/host/tests/integration/fullscreen.test.mjs"
      WORKING_DIRECTORY "${_window_repo}")
    set_tests_properties(${_name} PROPERTIES
      RESOURCE_LOCK virtual_display
      LABELS "host;host-integration"
      TIMEOUT 180
      ENVIRONMENT "ORVANE_WM=${_wm};ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_X11_TOOL=$<TARGET_FILE:x11_test_tool>;ORVANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}")
  endif()
endforeach()

# The X11 window hints (stacking guard, no focus) against a bare X server: no
# window manager, so each case sets the stacking order itself.
orvane_test_suite(_window_x11_hints "the X11 window hints test (x11_window_tests)" NEEDS x11 display)
if(_window_x11_hints)
  add_executable(x11_window_tests tests/x11_window_test.cpp src/platform/x11/window_hints.cpp)
  target_include_directories(x11_window_tests PRIVATE src)
  target_link_libraries(x11_window_tests PRIVATE X11::X11 X11::xcb GTest::gtest_main)
  orvane_warnings(x11_window_tests)
  add_test(NAME x11_window_tests COMMAND "${_window_repo}/scripts/with-display" $<TARGET_FILE:x11_window_tests>)
  set_tests_properties(x11_window_tests PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration"
    TIMEOUT 60
    ENVIRONMENT "ORVANE_BARE_DISPLAY=1")
endif()
