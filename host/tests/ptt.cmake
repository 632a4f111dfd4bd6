# Push-to-talk: engine and keymap units, a ThreadSanitizer stress run and the
# X11 layer in the real host under a virtual display. (The Windows hook layer
# runs under Wine with the rest of the Windows code: wine.cmake.)
get_filename_component(_ptt_repo "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

set(_ptt_unit_sources tests/ptt_engine_test.cpp)
if(NOT WIN32)
  list(APPEND _ptt_unit_sources tests/ptt_keymap_test.cpp src/platform/x11/keymap.cpp)
endif()
add_executable(ptt_unit_tests ${_ptt_unit_sources})
target_link_libraries(ptt_unit_tests PRIVATE orvane_host_core GTest::gtest_main)
orvane_warnings(ptt_unit_tests)
gtest_discover_tests(ptt_unit_tests PROPERTIES LABELS "host;ptt")

if(NOT WIN32)
  add_executable(ptt_x11_tests tests/ptt_x11_test.cpp src/platform/x11/ptt_hook.cpp src/platform/x11/keymap.cpp)
  target_link_libraries(ptt_x11_tests PRIVATE orvane_host_core X11::X11 X11::Xi GTest::gtest_main)
  orvane_warnings(ptt_x11_tests)
  gtest_discover_tests(ptt_x11_tests PROPERTIES LABELS "host;ptt")
endif()

# The engine's atomics under ThreadSanitizer (its own small build of ptt/).
if(NOT WIN32)
  add_executable(ptt_stress_tsan tests/ptt_stress_test.cpp src/ptt/bindings.cpp src/ptt/queue.cpp
    src/ptt/engine.cpp src/platform/x11/threads.cpp)
  target_include_directories(ptt_stress_tsan PRIVATE src)
  target_compile_options(ptt_stress_tsan PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(ptt_stress_tsan PRIVATE -fsanitize=thread)
  target_link_libraries(ptt_stress_tsan PRIVATE nlohmann_json::nlohmann_json GTest::gtest_main)
  add_test(NAME ptt_stress_tsan COMMAND ptt_stress_tsan)
  set_tests_properties(ptt_stress_tsan PROPERTIES LABELS "host;ptt;sanitize" TIMEOUT 300
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
endif()

# The X11 layer in the real host.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/OrvaneTestTools.cmake)
orvane_test_suite(_ptt_integration "the push-to-talk integration test (ptt_integration)"
  NEEDS x11 display node xdotool)
if(_ptt_integration AND TARGET x11_test_tool)
  add_test(NAME ptt_integration
    COMMAND "${_ptt_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_ptt_repo}/host/tests/integration/ptt.test.mjs"
    WORKING_DIRECTORY "${_ptt_repo}")
  set_tests_properties(ptt_integration PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration;ptt"
    TIMEOUT 300
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_X11_TOOL=$<TARGET_FILE:x11_test_tool>;ORVANE_UI_DIST=${_ui_dist}")
  # The controls' keys through the radio's menu, in the real host with the built UI.
  add_test(NAME ptt_control_keys
    COMMAND "${_ptt_repo}/scripts/with-display" "${NODE_EXECUTABLE}" --test --test-concurrency=1
            "${_ptt_repo}/host/tests/integration/control_keys.test.mjs"
    WORKING_DIRECTORY "${_ptt_repo}")
  set_tests_properties(ptt_control_keys PROPERTIES
    RESOURCE_LOCK virtual_display
    LABELS "host;host-integration;ptt"
    TIMEOUT 300
    ENVIRONMENT "ORVANE_HOST_BIN=$<TARGET_FILE:orvane-radio>;ORVANE_X11_TOOL=$<TARGET_FILE:x11_test_tool>;ORVANE_UI_DIST=${_ui_dist}")
endif()
