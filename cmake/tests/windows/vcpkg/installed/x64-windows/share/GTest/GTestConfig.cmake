# Stand-in for vcpkg's GoogleTest package (configuring only).
foreach(_t gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_t})
    add_library(GTest::${_t} INTERFACE IMPORTED)
  endif()
endforeach()
