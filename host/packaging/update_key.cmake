# Which minisign key the updater trusts. A build a user installs must name its
# own: the development key's secret half is in this repository, so anyone could
# sign an "update" for it. Test builds fall back to the development key.
#
#   ORVANE_UPDATER_PUBKEY       the public key file, base64 on one line
#                               (base64 -w0 release.pub)
#   ORVANE_UPDATER_PUBKEY_FILE  or the path of the public key file itself (its
#                               lines may end in CRLF, as a Windows editor saves them)
#   ORVANE_TEST_BUILD           a build for tests and development, said
#                               explicitly; every other build, whatever its
#                               build type, is a release (ORVANE_RELEASE_BUILD)
#
# Sets ORVANE_RELEASE_BUILD, ORVANE_UPDATER_PUBKEY_EFFECTIVE (base64 on one line
# of the key file with LF line ends, as the program holds it) and
# ORVANE_UPDATER_KEY_ID, and writes the trusted key file to
# ${CMAKE_CURRENT_BINARY_DIR}/trusted-update-key.pub for scripts/package.

set(_b64_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Decodes standard base64 into a list of byte values; an empty list when the
# text is not base64.
function(_orvane_base64_bytes text out)
  set(bytes "")
  string(LENGTH "${text}" n)
  math(EXPR rem "${n} % 4")
  if(n EQUAL 0 OR NOT rem EQUAL 0 OR NOT text MATCHES "^[A-Za-z0-9+/]+=?=?$")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 4)
    set(acc 0)
    set(pad 0)
    foreach(j 0 1 2 3)
      math(EXPR k "${i} + ${j}")
      string(SUBSTRING "${text}" ${k} 1 c)
      if(c STREQUAL "=")
        math(EXPR pad "${pad} + 1")
        set(v 0)
      else()
        string(FIND "${_b64_alphabet}" "${c}" v)
      endif()
      math(EXPR acc "(${acc} << 6) | ${v}")
    endforeach()
    math(EXPR b0 "(${acc} >> 16) & 255")
    math(EXPR b1 "(${acc} >> 8) & 255")
    math(EXPR b2 "${acc} & 255")
    list(APPEND bytes ${b0})
    if(pad LESS 2)
      list(APPEND bytes ${b1})
    endif()
    if(pad LESS 1)
      list(APPEND bytes ${b2})
    endif()
  endforeach()
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Encodes a file's bytes as standard base64 on one line.
function(_orvane_base64_file path out)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" n)
  set(text "")
  set(i 0)
  while(i LESS n)
    string(SUBSTRING "${hex}" ${i} 6 group)
    string(LENGTH "${group}" glen)
    set(padded "${group}000000")
    string(SUBSTRING "${padded}" 0 6 padded)
    math(EXPR acc "0x${padded}")
    foreach(shift 18 12 6 0)
      math(EXPR v "(${acc} >> ${shift}) & 63")
      string(SUBSTRING "${_b64_alphabet}" ${v} 1 c)
      string(APPEND text "${c}")
    endforeach()
    if(glen EQUAL 2)
      string(REGEX REPLACE "..$" "==" text "${text}")
    elseif(glen EQUAL 4)
      string(REGEX REPLACE ".$" "=" text "${text}")
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Reads a public key file given as base64 on one line: sets <out>_KEY_LINE
# (the "RW…" line), <out>_ID (the key id as minisign prints it) and <out>_FILE
# (the file's text with LF line ends), or <out>_ERROR. A CR is taken only
# before a line end.
function(_orvane_read_pubkey b64 out)
  _orvane_base64_bytes("${b64}" bytes)
  set(file_text "")
  if(bytes)
    set(kept "")
    set(cr OFF)
    foreach(b IN LISTS bytes)
      if(cr AND NOT b EQUAL 10)
        set(${out}_ERROR "it is not a minisign public key file" PARENT_SCOPE)
        return()
      endif()
      set(cr OFF)
      if(b EQUAL 13)
        set(cr ON)
        continue()
      endif()
      if(b LESS 10 OR (b GREATER 10 AND b LESS 32) OR b GREATER 126)
        set(${out}_ERROR "it is not a minisign public key file" PARENT_SCOPE)
        return()
      endif()
      list(APPEND kept ${b})
    endforeach()
    if(cr)
      list(APPEND kept 10) # a last line that ends in a lone CR
    endif()
    string(ASCII ${kept} file_text)
  endif()
  if(NOT file_text MATCHES "^untrusted comment: [^\n]*\n(RW[A-Za-z0-9+/]+)\n?$")
    set(${out}_ERROR "it is not a minisign public key file (base64 of the .pub file on one line)" PARENT_SCOPE)
    return()
  endif()
  set(key_line "${CMAKE_MATCH_1}")
  _orvane_base64_bytes("${key_line}" raw)
  list(LENGTH raw raw_len)
  if(NOT raw_len EQUAL 42)
    set(${out}_ERROR "its key line is not an Ed25519 minisign key" PARENT_SCOPE)
    return()
  endif()
  # The id is bytes 2..9, printed most significant (last) byte first.
  set(id "")
  foreach(i 9 8 7 6 5 4 3 2)
    list(GET raw ${i} b)
    math(EXPR hi "${b} >> 4")
    math(EXPR lo "${b} & 15")
    string(SUBSTRING "0123456789ABCDEF" ${hi} 1 h)
    string(SUBSTRING "0123456789ABCDEF" ${lo} 1 l)
    string(APPEND id "${h}${l}")
  endforeach()
  set(${out}_KEY_LINE "${key_line}" PARENT_SCOPE)
  set(${out}_ID "${id}" PARENT_SCOPE)
  set(${out}_FILE "${file_text}" PARENT_SCOPE)
endfunction()

# A build is for users unless it says it is for tests: a RelWithDebInfo or
# Debug build handed to someone must not trust a key anyone can sign with.
option(ORVANE_TEST_BUILD "A build for tests and development (the development update key, the developer's \
switches); every other build is a release" OFF)
if(ORVANE_TEST_BUILD)
  set(ORVANE_RELEASE_BUILD OFF)
else()
  set(ORVANE_RELEASE_BUILD ON)
endif()

set(ORVANE_UPDATER_PUBKEY_FILE "" CACHE FILEPATH "Updater public key: a minisign public key file (.pub)")
set(_key "${ORVANE_UPDATER_PUBKEY}")
if(ORVANE_UPDATER_PUBKEY_FILE)
  if(NOT EXISTS "${ORVANE_UPDATER_PUBKEY_FILE}")
    message(FATAL_ERROR "ORVANE_UPDATER_PUBKEY_FILE: ${ORVANE_UPDATER_PUBKEY_FILE} does not exist")
  endif()
  _orvane_base64_file("${ORVANE_UPDATER_PUBKEY_FILE}" _from_file)
  if(_key)
    _orvane_read_pubkey("${_key}" _given)
    _orvane_read_pubkey("${_from_file}" _filed)
    if(NOT _given_KEY_LINE STREQUAL _filed_KEY_LINE)
      message(FATAL_ERROR "ORVANE_UPDATER_PUBKEY and ORVANE_UPDATER_PUBKEY_FILE name different keys; give one")
    endif()
  endif()
  set(_key "${_from_file}")
endif()

# The keys whose secret halves are in this repository (tests sign with them).
file(GLOB _repo_keys "${CMAKE_CURRENT_LIST_DIR}/../tests/update/*.pub")
set(_repo_key_lines "")
foreach(_f IN LISTS _repo_keys)
  file(STRINGS "${_f}" _line REGEX "^RW")
  list(APPEND _repo_key_lines "${_line}")
endforeach()
_orvane_base64_file("${CMAKE_CURRENT_LIST_DIR}/../tests/update/dev-update-key.pub" _dev_key)

if(_key STREQUAL "")
  if(ORVANE_RELEASE_BUILD)
    message(FATAL_ERROR
      "A release build needs the release update key: pass -DORVANE_UPDATER_PUBKEY=$(base64 -w0 release.pub) "
      "or -DORVANE_UPDATER_PUBKEY_FILE=release.pub (make one with minisign -G; host/README.md, \"Signing a "
      "release\"). Without one the program would trust the development key, whose secret half is in this "
      "repository. Every build is a release unless it is configured with -DORVANE_TEST_BUILD=ON (what "
      "scripts/build does for make test and make run).")
  endif()
  set(_key "${_dev_key}")
endif()
_orvane_read_pubkey("${_key}" _pk)
if(_pk_ERROR)
  message(FATAL_ERROR "The updater public key is unusable: ${_pk_ERROR}")
endif()
if(ORVANE_RELEASE_BUILD AND _pk_KEY_LINE IN_LIST _repo_key_lines)
  message(FATAL_ERROR
    "A release build cannot trust key ${_pk_ID}: its secret half is in this repository (host/tests/update). "
    "Pass the release key with ORVANE_UPDATER_PUBKEY or ORVANE_UPDATER_PUBKEY_FILE.")
endif()
# The program holds the file as minisign writes it (LF line ends), whatever the line ends it came with.
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/trusted-update-key.pub" CONTENT "${_pk_FILE}" NEWLINE_STYLE UNIX)
_orvane_base64_file("${CMAKE_CURRENT_BINARY_DIR}/trusted-update-key.pub" ORVANE_UPDATER_PUBKEY_EFFECTIVE)
set(ORVANE_UPDATER_KEY_ID "${_pk_ID}")
if(ORVANE_RELEASE_BUILD)
  message(STATUS "Orvane host: release build; updates must be signed by minisign key ${_pk_ID} (${_pk_KEY_LINE})")
else()
  message(STATUS "Orvane host: test build; updates must be signed by minisign key ${_pk_ID}")
endif()
