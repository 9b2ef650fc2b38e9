# Generates the usage-terms notice printed by --license: the licence texts of the libraries
# compiled into the agent, taken at configure time from the copyright files of the installed
# Debian packages, followed by the maker's own statement. Which libraries those are is read
# from the agent target's link closure once every target is defined, so a library joins the
# notice when something the agent links starts using it, and leaves it with its last user.
#
# For each library the notice holds the package's "Files: *" paragraph (copyright holders and
# licence name) and the licence text it names; a licence that only points at
# /usr/share/common-licenses/<name> gets that file's text appended, since the licence asks
# for a copy to go with the program. Paragraphs about files that are not compiled in (build
# scripts, documentation, tests) are left out, which keeps the notice near 25 kB instead of
# the 2 MB of Boost's complete file list.
#
# Hosts without Debian's files (a FreeBSD build) put the texts into HUX_LICENSE_DIR as
# <key>.txt (boost.txt, openssl.txt, zlib.txt, nlohmann-json.txt, pugixml.txt, ...);
# such a file is taken whole and wins over the package's.
#
#   hux_license_notice(OUTPUT <file.cpp> SYMBOL <c++ name> TARGET <executable>)

set(HUX_LICENSE_DIR "" CACHE PATH "Directory of licence texts <key>.txt for the --license notice")

# display name | key | link items that mean it (regexes, blank-separated) | Debian packages,
# first found wins
set(HUX_LICENSE_LIBRARIES
  "Boost|boost|^Boost::|libboost1.81-dev|libboost-dev"
  "OpenSSL|openssl|^OpenSSL::|libssl-dev|libssl3"
  "zlib|zlib|^ZLIB::|zlib1g-dev|zlib1g"
  "nlohmann-json|nlohmann-json|^nlohmann_json::|nlohmann-json3-dev"
  "pugixml|pugixml|^pugixml$ ^pugixml::|libpugixml-dev"
  "c-ares|c-ares|^c-ares:: ^cares$|libc-ares-dev"
  "{fmt}|fmt|^fmt::|libfmt-dev")

set(HUX_OWN_STATEMENT [=[
================================================================================
hux-os-metrics
================================================================================
hux-os-metrics, Pellmoss's operating system monitoring agent, is Copyright (c)
Pellmoss. All rights reserved.

This program, apart from the third-party software listed above, is the property
of Pellmoss and is licensed, not sold. The third-party software is provided under
the licences reproduced above; nothing in Pellmoss's terms limits the rights
those licences give you.

Your use of this program is governed by the Pellmoss Terms of Service that you
accepted when you signed up for the Pellmoss monitoring service, or by the
written agreement between you and Pellmoss that replaces them. If you have not
accepted such terms, you may not use this program.

THIS PROGRAM IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXCEPT AS THOSE
TERMS EXPRESSLY PROVIDE.]=])

# The paragraph (up to the next blank line) that starts at `start` in `text`.
function(_hux_paragraph text start out)
  string(SUBSTRING "${text}" ${start} -1 rest)
  string(FIND "${rest}" "\n\n" end)
  if(end GREATER_EQUAL 0)
    string(SUBSTRING "${rest}" 0 ${end} rest)
  endif()
  string(REGEX REPLACE "\n+$" "" rest "${rest}")
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()

function(_hux_license_section display key packages out)
  set(rule "================================================================================")
  if(HUX_LICENSE_DIR AND EXISTS "${HUX_LICENSE_DIR}/${key}.txt")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${HUX_LICENSE_DIR}/${key}.txt")
    file(READ "${HUX_LICENSE_DIR}/${key}.txt" body)
    string(STRIP "${body}" body)
    set(${out} "${rule}\n${display}\n${rule}\n${body}\n" PARENT_SCOPE)
    return()
  endif()
  set(file "")
  foreach(pkg ${packages})
    if(EXISTS "/usr/share/doc/${pkg}/copyright")
      set(file "/usr/share/doc/${pkg}/copyright")
      set(package ${pkg})
      break()
    endif()
  endforeach()
  if(file STREQUAL "")
    message(WARNING "license notice: no copyright file for ${display} (${packages})")
    set(${out} "${rule}\n${display}\n${rule}\nThe licence text of ${display} was not available when this program was built.\n" PARENT_SCOPE)
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set(text "\n${text}\n\n")

  string(FIND "${text}" "\nFiles: *\n" at)
  if(at LESS 0)
    # Not in the machine-readable format: the file is short prose, keep it whole.
    string(STRIP "${text}" body)
  else()
    math(EXPR at "${at} + 1")
    _hux_paragraph("${text}" ${at} files)
    set(body "${files}")
    string(REGEX MATCH "\nLicense: ([^\n]+)" m "${files}")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name STREQUAL "")
      string(FIND "${text}" "\n\nLicense: ${name}\n" lat)
      if(lat GREATER_EQUAL 0)
        math(EXPR lat "${lat} + 2")
        _hux_paragraph("${text}" ${lat} license)
        string(APPEND body "\n\n${license}")
        string(REGEX MATCH "/usr/share/common-licenses/([A-Za-z0-9.+-]+[A-Za-z0-9+-])" cm "${license}")
        if(CMAKE_MATCH_1 AND EXISTS "/usr/share/common-licenses/${CMAKE_MATCH_1}")
          file(READ "/usr/share/common-licenses/${CMAKE_MATCH_1}" common)
          string(STRIP "${common}" common)
          string(APPEND body "\n\n${common}")
        endif()
      endif()
    endif()
  endif()
  set(${out} "${rule}\n${display} (Debian package ${package})\n${rule}\n${body}\n" PARENT_SCOPE)
endfunction()

# Every target and link item reachable from `target` through its link libraries.
function(_hux_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item MATCHES "^(\\$<|-)" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    if(TARGET ${item})
      get_target_property(real ${item} ALIASED_TARGET)
      if(real)
        list(APPEND queue ${real})
        continue()
      endif()
      get_target_property(type ${item} TYPE)
      foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        if(prop STREQUAL "LINK_LIBRARIES" AND type STREQUAL "INTERFACE_LIBRARY")
          continue()
        endif()
        get_target_property(libs ${item} ${prop})
        if(libs)
          list(APPEND queue ${libs})
        endif()
      endforeach()
    endif()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

function(hux_license_notice)
  cmake_parse_arguments(ARG "" "OUTPUT;SYMBOL;TARGET" "" ${ARGN})
  # The agent's libraries are defined all over the tree: read its links when all are, in the
  # top directory's scope, which gets the tables through global properties.
  set_property(GLOBAL PROPERTY HUX_LICENSE_LIBRARIES "${HUX_LICENSE_LIBRARIES}")
  set_property(GLOBAL PROPERTY HUX_OWN_STATEMENT "${HUX_OWN_STATEMENT}")
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]]
    CALL _hux_license_notice_now [[${ARG_OUTPUT}]] [[${ARG_SYMBOL}]] [[${ARG_TARGET}]])")
endfunction()

function(_hux_license_notice_now output symbol target)
  set(ARG_OUTPUT "${output}")
  set(ARG_SYMBOL "${symbol}")
  get_property(HUX_LICENSE_LIBRARIES GLOBAL PROPERTY HUX_LICENSE_LIBRARIES)
  get_property(HUX_OWN_STATEMENT GLOBAL PROPERTY HUX_OWN_STATEMENT)
  _hux_link_closure(${target} linked)
  set(notice "This program includes the following third-party software.\n\n")
  set(names "")
  foreach(entry ${HUX_LICENSE_LIBRARIES})
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts display key pattern)
    separate_arguments(patterns UNIX_COMMAND "${pattern}")
    set(used OFF)
    foreach(item ${linked})
      foreach(p ${patterns})
        if(item MATCHES "${p}")
          set(used ON)
        endif()
      endforeach()
    endforeach()
    if(NOT used)
      continue()
    endif()
    list(APPEND names "${display}")
    _hux_license_section("${display}" "${key}" "${parts}" section)
    string(APPEND notice "${section}\n")
  endforeach()
  message(STATUS "--license names: ${names}")
  string(APPEND notice "${HUX_OWN_STATEMENT}")
  set(delim "hux_notice")
  string(FIND "${notice}" ")${delim}\"" clash)
  if(clash GREATER_EQUAL 0)
    message(FATAL_ERROR "license notice: the text contains the raw-string delimiter")
  endif()
  set(src "// Generated by cmake/license_notice.cmake from the installed packages' copyright files.\n")
  string(APPEND src "#include <string_view>\n\nnamespace hux::agent::options {\n\n")
  string(APPEND src "extern const std::string_view ${ARG_SYMBOL};\n")
  string(APPEND src "const std::string_view ${ARG_SYMBOL} = R\"${delim}(${notice})${delim}\";\n\n")
  string(APPEND src "}  // namespace hux::agent::options\n")
  file(WRITE "${ARG_OUTPUT}.tmp" "${src}")
  file(COPY_FILE "${ARG_OUTPUT}.tmp" "${ARG_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${ARG_OUTPUT}.tmp")
endfunction()
