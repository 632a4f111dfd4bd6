# Stand-in for vcpkg's libsodium package (configuring only).
if(NOT TARGET unofficial-sodium::sodium)
  add_library(unofficial-sodium::sodium INTERFACE IMPORTED)
endif()
