# What the host's desktop test suites need, and whether this machine has it.
#
# Those suites drive the real program on Linux: X11 libraries, the virtual
# desktop of scripts/with-display, node for the test files, xdotool, Xorg's
# dummy driver, dpkg-deb. None of them exists for a Windows build. A suite this
# machine cannot run is not registered, and configuring says so in one line with
# the reason: a suite that vanishes silently reads like a suite that passed.
include_guard(GLOBAL)

if(NOT WIN32)
  find_package(X11 QUIET)
  find_program(NODE_EXECUTABLE node)
  # scripts/with-display starts all of these (trayer: the tray the shell needs).
  set(ORVANE_DISPLAY_TOOLS Xvfb xdpyinfo openbox xcompmgr trayer)
  foreach(_tool IN LISTS ORVANE_DISPLAY_TOOLS ITEMS xdotool Xorg dpkg-deb minisign)
    string(MAKE_C_IDENTIFIER "ORVANE_TOOL_${_tool}" _var)
    string(TOUPPER "${_var}" _var)
    find_program(${_var} ${_tool})
  endforeach()
  find_file(ORVANE_XORG_DUMMY dummy_drv.so PATHS /usr/lib/xorg/modules/drivers NO_DEFAULT_PATH)
endif()

# orvane_test_suite(<out-var> <suite> NEEDS <need>...)
#
# Sets <out-var> true when the suite can be registered here. A need is one of
#   x11         libX11 and libXi
#   display     the virtual desktop of scripts/with-display
#   node        node, for the .mjs test files
#   xorg-dummy  Xorg and its dummy video driver (two monitors)
#   bash        the suite's driver is a bash script
# or the name of a program (xdotool, dpkg-deb, minisign).
# Otherwise prints "Orvane host: <suite> skipped: <reason>".
function(orvane_test_suite out suite)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "NEEDS")
  if(WIN32)
    list(JOIN arg_NEEDS ", " _needs)
    message(STATUS "Orvane host: ${suite} skipped: a Windows build has none of what it needs (${_needs})")
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  set(_missing "")
  foreach(_need IN LISTS arg_NEEDS)
    if(_need STREQUAL "x11")
      if(NOT X11_FOUND OR NOT X11_Xi_FOUND)
        list(APPEND _missing "the X11 libraries (libX11, libXi)")
      endif()
    elseif(_need STREQUAL "display")
      foreach(_tool IN LISTS ORVANE_DISPLAY_TOOLS)
        string(MAKE_C_IDENTIFIER "ORVANE_TOOL_${_tool}" _var)
        string(TOUPPER "${_var}" _var)
        if(NOT ${_var})
          list(APPEND _missing "${_tool} (scripts/with-display)")
        endif()
      endforeach()
    elseif(_need STREQUAL "node")
      if(NOT NODE_EXECUTABLE)
        list(APPEND _missing "node")
      endif()
    elseif(_need STREQUAL "xorg-dummy")
      if(NOT ORVANE_TOOL_XORG OR NOT ORVANE_XORG_DUMMY)
        list(APPEND _missing "Xorg's dummy driver (xserver-xorg-video-dummy)")
      endif()
    elseif(_need STREQUAL "bash")
      # Found wherever the rest is; named so a Windows build says why it skips.
    else()
      string(MAKE_C_IDENTIFIER "ORVANE_TOOL_${_need}" _var)
      string(TOUPPER "${_var}" _var)
      if(NOT DEFINED ${_var})
        find_program(${_var} ${_need})
      endif()
      if(NOT ${_var})
        list(APPEND _missing "${_need}")
      endif()
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing ", " _missing)
    message(STATUS "Orvane host: ${suite} skipped: not found: ${_missing}")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()
