# Generates the usage-terms notice printed by --license: the licence texts of the libraries
# compiled into the agent, taken at configure time from the copyright files of the installed
# Debian packages, followed by the maker's own statement.
#
# For each library the notice holds the package's "Files: *" paragraph (copyright holders and
# licence name) and the licence text it names; a licence that only points at
# /usr/share/common-licenses/<name> gets that file's text appended, since the licence asks
# for a copy to go with the program. Paragraphs about files that are not compiled in (build
# scripts, documentation, tests) are left out, which keeps the notice near 25 kB instead of
# the 2 MB of Boost's complete file list.
#
# Hosts without Debian's files (a FreeBSD build) put the texts into HUX_LICENSE_DIR as
# <key>.txt (boost.txt, openssl.txt, zlib.txt, nlohmann-json.txt, fmt.txt, pugixml.txt);
# such a file is taken whole and wins over the package's.
#
#   hux_license_notice(OUTPUT <file.cpp> SYMBOL <c++ name>)

set(HUX_LICENSE_DIR "" CACHE PATH "Directory of licence texts <key>.txt for the --license notice")

# display name | key | Debian packages, first found wins
set(HUX_LICENSE_LIBRARIES
  "Boost|boost|libboost1.81-dev|libboost-dev"
  "OpenSSL|openssl|libssl-dev|libssl3"
  "zlib|zlib|zlib1g-dev|zlib1g"
  "nlohmann-json|nlohmann-json|nlohmann-json3-dev"
  "{fmt}|fmt|libfmt-dev"
  "pugixml|pugixml|libpugixml-dev")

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

function(hux_license_notice)
  cmake_parse_arguments(ARG "" "OUTPUT;SYMBOL" "" ${ARGN})
  set(notice "This program includes the following third-party software.\n\n")
  foreach(entry ${HUX_LICENSE_LIBRARIES})
    string(REPLACE "|" ";" parts "${entry}")
    list(POP_FRONT parts display key)
    _hux_license_section("${display}" "${key}" "${parts}" section)
    string(APPEND notice "${section}\n")
  endforeach()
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
