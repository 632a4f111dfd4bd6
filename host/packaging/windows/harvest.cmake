# Writes the MSI's components for what windeployqt put beside the program in
# the staged install tree: Qt, its web engine and their folders. The program
# and the update's waiter are named in orvane-radio.wxs itself.
#
# A per-user install puts its files in the user's profile, where Windows
# Installer's validation asks (ICE38) that each component be keyed by a value
# under HKCU, not by a file, and (ICE64) that each folder it makes be removed
# on uninstall. WiX's own <Files> harvesting keys each component by its file,
# so the components are written here instead: one per file (one versioned file
# per component, as the component rules ask), each keyed by a value named after
# the file, and one RemoveFolder per folder.
#
#   cmake -DSTAGE=<staged install tree> -DOUT=<orvane-radio-files.wxs> -DPRODUCT=<product name> -P harvest.cmake
cmake_minimum_required(VERSION 3.25)
foreach(_v STAGE OUT PRODUCT)
  if(NOT DEFINED ${_v})
    message(FATAL_ERROR "usage: cmake -DSTAGE=<stage> -DOUT=<file.wxs> -DPRODUCT=<name> -P harvest.cmake")
  endif()
endforeach()
set(named_in_the_package orvane-radio.exe orvane-radio-update.exe)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${STAGE}" "${STAGE}/*")
list(SORT files)
list(REMOVE_ITEM files ${named_in_the_package})

# Ids from the path: stable from build to build, within WiX's 72 characters.
function(id_of prefix text out)
  string(MD5 hash "${text}")
  string(SUBSTRING "${hash}" 0 24 hash)
  set(${out} "${prefix}${hash}" PARENT_SCOPE)
endfunction()

function(xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Every folder under the install folder, parents first.
set(dirs "")
foreach(f IN LISTS files)
  get_filename_component(d "${f}" DIRECTORY)
  while(NOT d STREQUAL "")
    list(APPEND dirs "${d}")
    get_filename_component(d "${d}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES dirs)
list(SORT dirs)

# The folder tree, nested as WiX wants it.
function(write_dirs parent indent out)
  set(text "")
  foreach(d IN LISTS dirs)
    get_filename_component(p "${d}" DIRECTORY)
    if(NOT p STREQUAL parent)
      continue()
    endif()
    get_filename_component(name "${d}" NAME)
    xml_escape("${name}" name)
    id_of(d "${d}" id)
    write_dirs("${d}" "${indent}  " inner)
    if(inner STREQUAL "")
      string(APPEND text "${indent}<Directory Id=\"${id}\" Name=\"${name}\" />\n")
    else()
      string(APPEND text "${indent}<Directory Id=\"${id}\" Name=\"${name}\">\n${inner}${indent}</Directory>\n")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
write_dirs("" "      " tree)

# Each folder is removed on uninstall by the first component at or under it
# (a folder that holds only folders included).
foreach(d IN LISTS dirs)
  foreach(f IN LISTS files)
    string(FIND "${f}" "${d}/" at)
    if(at EQUAL 0)
      id_of(r "${d}" rid)
      id_of(d "${d}" did)
      id_of(k "${f}" key)
      string(APPEND removes_${key} "        <RemoveFolder Id=\"${rid}\" Directory=\"${did}\" On=\"uninstall\" />\n")
      break()
    endif()
  endforeach()
endforeach()

xml_escape("${PRODUCT}" product)
set(components "")
foreach(f IN LISTS files)
  get_filename_component(d "${f}" DIRECTORY)
  if(d STREQUAL "")
    set(dir_id INSTALLFOLDER)
  else()
    id_of(d "${d}" dir_id)
  endif()
  id_of(c "${f}" cid)
  id_of(f "${f}" fid)
  string(REPLACE "/" "\\" win "${f}")
  xml_escape("${win}" win)
  string(APPEND components "      <Component Id=\"${cid}\" Directory=\"${dir_id}\">\n")
  string(APPEND components "        <File Id=\"${fid}\" Source=\"!(bindpath.Install)\\${win}\" />\n")
  string(APPEND components "        <RegistryValue Root=\"HKCU\" Key=\"Software\\${product}\\Files\" Name=\"${win}\" ")
  string(APPEND components "Type=\"integer\" Value=\"1\" KeyPath=\"yes\" />\n")
  id_of(k "${f}" key)
  string(APPEND components "${removes_${key}}")
  string(APPEND components "      </Component>\n")
endforeach()

set(doc "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n")
string(APPEND doc "<!-- Written by host/packaging/windows/harvest.cmake from ${STAGE}; not edited by hand. -->\n")
string(APPEND doc "<Wix xmlns=\"http://wixtoolset.org/schemas/v4/wxs\">\n  <Fragment>\n")
string(APPEND doc "    <DirectoryRef Id=\"INSTALLFOLDER\">\n${tree}    </DirectoryRef>\n")
string(APPEND doc "    <ComponentGroup Id=\"DeployedFiles\">\n${components}    </ComponentGroup>\n")
string(APPEND doc "  </Fragment>\n</Wix>\n")
file(WRITE "${OUT}" "${doc}")
list(LENGTH files n_files)
list(LENGTH dirs n_dirs)
message(STATUS "${OUT}: ${n_files} files in ${n_dirs} folders")
