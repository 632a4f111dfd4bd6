# Push-to-talk: engine and keymap units, a ThreadSanitizer stress run, the
# Windows hook layer cross-built and run under Wine, and the X11 layer in the
# real host under a virtual display.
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

# The Windows layer: built with mingw-w64, run under Wine.
find_program(ORVANE_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(ORVANE_WINE wine)
if(NOT WIN32 AND ORVANE_MINGW_CXX)
  find_path(ORVANE_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
  # Only the JSON headers, not the rest of the host's system include folder.
  set(_mingw_inc "${CMAKE_CURRENT_BINARY_DIR}/ptt-mingw-include")
  file(MAKE_DIRECTORY "${_mingw_inc}")
  file(REMOVE "${_mingw_inc}/nlohmann")
  file(CREATE_LINK "${ORVANE_NLOHMANN_INCLUDE}/nlohmann" "${_mingw_inc}/nlohmann" SYMBOLIC)
  set(_ptt_exe "${CMAKE_CURRENT_BINARY_DIR}/ptt_hook_wine_test.exe")
  add_test(NAME ptt_windows_build
    COMMAND "${ORVANE_MINGW_CXX}" -std=c++20 -O2 -Wall -Wextra -Werror -static -D_WIN32_WINNT=0x0A00
            -I "${_ptt_repo}/host/src" -isystem "${_mingw_inc}"
            "${_ptt_repo}/host/tests/wine/ptt_hook_wine_test.cpp" "${_ptt_repo}/host/src/ptt/bindings.cpp"
            "${_ptt_repo}/host/src/ptt/queue.cpp" "${_ptt_repo}/host/src/ptt/engine.cpp"
            "${_ptt_repo}/host/src/platform/windows/ptt_hook.cpp" "${_ptt_repo}/host/src/platform/windows/threads.cpp"
            -o "${_ptt_exe}" -luser32 -lsynchronization)
  set_tests_properties(ptt_windows_build PROPERTIES LABELS "host;ptt;windows" TIMEOUT 600
    FIXTURES_SETUP ptt_windows_exe)
  if(ORVANE_WINE)
    add_test(NAME ptt_windows_wine
      COMMAND "${_ptt_repo}/host/tests/wine/ptt-run-wine" "${CMAKE_CURRENT_BINARY_DIR}/wine-prefix" "${_ptt_exe}")
    set_tests_properties(ptt_windows_wine PROPERTIES LABELS "host;ptt;windows" TIMEOUT 300
      FIXTURES_REQUIRED ptt_windows_exe)
  endif()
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
endif()
