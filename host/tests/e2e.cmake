# The whole system under a virtual display: the real host, the reference service
# on its development port (the UI is built to talk to it), a second unit and a bot.
# Needs the service, so only in the top-level build.
if(NOT TARGET orvane-dispatch)
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneTestTools.cmake)
orvane_test_suite(_e2e "the end-to-end tests (e2e_radio, e2e_overlay, e2e_resilience, e2e_two_radios)"
  NEEDS x11 display node xdotool)
if(NOT _e2e OR NOT TARGET x11_test_tool)
  return()
endif()
get_filename_component(_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

function(orvane_e2e_test name file)
  add_test(NAME ${name}
    COMMAND "${_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_repo}/host/tests/e2e/${file}"
    WORKING_DIRECTORY "${_repo}")
  set_tests_properties(${name} PROPERTIES
    RESOURCE_LOCK "virtual_display;service_port"
    LABELS "e2e"
    TIMEOUT 400
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_DISPATCH_BIN=$<TARGET_FILE:orvane-dispatch>;ORVANE_X11_TOOL=$<TARGET_FILE:x11_test_tool>;ORVANE_UI_DIST=${_ui_dist};ORVANE_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# One line per test file.
orvane_e2e_test(e2e_radio radio.test.mjs)
orvane_e2e_test(e2e_overlay overlay.test.mjs)
if(TARGET window_recorder)
  set_property(TEST e2e_overlay APPEND PROPERTY ENVIRONMENT "ORVANE_WINDOW_RECORDER=$<TARGET_FILE:window_recorder>")
endif()
orvane_e2e_test(e2e_resilience resilience.test.mjs)
orvane_e2e_test(e2e_two_radios two_radios.test.mjs)
