# Configures and builds the Windows test program; run by the host's test suite
# with cmake -P. BINARY: the build folder; CACHE: the settings it takes from the
# host's build (forced, so a changed setting reaches a configured folder).
foreach(_v SOURCE BINARY CACHE GENERATOR)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "build.cmake needs -D${_v}=…")
  endif()
endforeach()
execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}" -G "${GENERATOR}" -C "${CACHE}"
                        "-DCMAKE_TOOLCHAIN_FILE=${SOURCE}/mingw-toolchain.cmake"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${CMAKE_COMMAND}" --build "${BINARY}" --parallel 2 COMMAND_ERROR_IS_FATAL ANY)
