# The updater's tests: the verification core (also under sanitizers), the
# facility end to end against the reference service, and the parsers' fuzzer.
set(ORVANE_UPDATE_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(update_unit_tests ${CMAKE_CURRENT_LIST_DIR}/../update_core_test.cpp)
target_compile_definitions(update_unit_tests PRIVATE ORVANE_UPDATE_TEST_DIR="${ORVANE_UPDATE_TEST_DIR}")
target_link_libraries(update_unit_tests PRIVATE orvane_update_core orvane_host_core GTest::gtest_main)
orvane_warnings(update_unit_tests)
gtest_discover_tests(update_unit_tests PROPERTIES LABELS host)

if(ORVANE_SANITIZE)
  set(_update_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_executable(update_unit_tests_asan ${CMAKE_CURRENT_LIST_DIR}/../update_core_test.cpp
    ${ORVANE_UPDATE_SOURCES})
  target_include_directories(update_unit_tests_asan PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../../src)
  target_compile_definitions(update_unit_tests_asan PRIVATE ORVANE_UPDATE_TEST_DIR="${ORVANE_UPDATE_TEST_DIR}")
  target_compile_options(update_unit_tests_asan PRIVATE ${_update_san})
  target_link_options(update_unit_tests_asan PRIVATE ${_update_san})
  target_link_libraries(update_unit_tests_asan PRIVATE orvane_host_core_asan orvane_sodium
    nlohmann_json::nlohmann_json GTest::gtest_main)
  add_test(NAME update_unit_tests_asan COMMAND update_unit_tests_asan)
  set_tests_properties(update_unit_tests_asan PROPERTIES LABELS "host;update;sanitize"
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1")
endif()

# End to end: two builds of a stand-in program, the reference service
# publishing the newer one, the real minisign tool signing it. Its stand-in
# installer is a shell script.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/OrvaneTestTools.cmake)
orvane_test_suite(_update_flow "the update flow test (update_flow_test)" NEEDS bash minisign)
if(_update_flow)
  add_executable(update_standin_old ${CMAKE_CURRENT_LIST_DIR}/standin.cpp)
  target_compile_definitions(update_standin_old PRIVATE STANDIN_VERSION="0.2.0")
  add_executable(update_standin_new ${CMAKE_CURRENT_LIST_DIR}/standin.cpp)
  target_compile_definitions(update_standin_new PRIVATE STANDIN_VERSION="0.3.0")
  add_executable(update_flow_test ${CMAKE_CURRENT_LIST_DIR}/../update_flow_test.cpp)
  get_filename_component(_update_repo_root ${CMAKE_CURRENT_LIST_DIR}/../../.. ABSOLUTE)
  target_compile_definitions(update_flow_test PRIVATE
    ORVANE_UPDATE_TEST_DIR="${ORVANE_UPDATE_TEST_DIR}"
    ORVANE_REPO_ROOT="${_update_repo_root}"
    MINISIGN_BIN="${ORVANE_TOOL_MINISIGN}"
    STANDIN_OLD="$<TARGET_FILE:update_standin_old>"
    STANDIN_NEW="$<TARGET_FILE:update_standin_new>")
  target_link_libraries(update_flow_test PRIVATE orvane_host_shell GTest::gtest)
  add_dependencies(update_flow_test update_standin_old update_standin_new)
  orvane_warnings(update_flow_test)
  add_test(NAME update_flow_test COMMAND update_flow_test)
  set(_update_flow_env "QT_QPA_PLATFORM=offscreen")
  if(TARGET orvane-dispatch)
    list(APPEND _update_flow_env "ORVANE_DISPATCH_BIN=$<TARGET_FILE:orvane-dispatch>")
  endif()
  set_tests_properties(update_flow_test PROPERTIES LABELS "host;update" TIMEOUT 300
    ENVIRONMENT "${_update_flow_env}")
endif()

# The parsers' fuzzer, built with clang's libFuzzer by its own script; the test
# run fuzzes briefly (host/fuzz/update_fuzz.sh SECONDS for longer).
orvane_test_suite(_update_fuzz "the parsers' fuzzer (update_fuzz_parsers)" NEEDS bash clang++-14)
if(_update_fuzz)
  set(_update_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz-update)
  add_custom_target(update_fuzzer ALL
    COMMAND ${CMAKE_COMMAND} -E env ORVANE_FUZZ_DIR=${_update_fuzz_dir}
      ${CMAKE_CURRENT_LIST_DIR}/../../fuzz/update_fuzz.sh build
    COMMENT "Building the updater's parser fuzzer" VERBATIM)
  add_test(NAME update_fuzz_parsers COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../fuzz/update_fuzz.sh 15)
  set_tests_properties(update_fuzz_parsers PROPERTIES LABELS "host;update" TIMEOUT 600
    ENVIRONMENT ORVANE_FUZZ_DIR=${_update_fuzz_dir})
endif()
