# Configures and builds the Windows test program; run by the host's test suite
# with cmake -P. BINARY: the build folder; CACHE: the settings it takes from the
# host's build (forced, so a changed setting reaches a configured folder).
foreach(_v SOURCE BINARY CACHE GENERATOR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "build.cmake needs -D${_v}=…")
  endif()
endforeach()
get_filename_component(_toolchain "${SOURCE}/../../../cmake/toolchains/x86_64-w64-mingw32.cmake" ABSOLUTE)
# A folder configured with another toolchain file cannot switch: start it afresh.
if(EXISTS "${BINARY}/CMakeCache.txt")
  file(STRINGS "${BINARY}/CMakeCache.txt" _was REGEX "^CMAKE_TOOLCHAIN_FILE:")
  string(REGEX REPLACE "^[^=]*=" "" _was "${_was}")
  if(NOT _was STREQUAL _toolchain)
    file(REMOVE_RECURSE "${BINARY}/CMakeCache.txt" "${BINARY}/CMakeFiles")
  endif()
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" -C "${CACHE}"
                        "-DCMAKE_TOOLCHAIN_FILE=${_toolchain}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" --parallel 2 COMMAND_ERROR_IS_FATAL ANY)
