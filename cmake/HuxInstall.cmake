# Installation, as FreeBSD users expect it (and the same layout elsewhere): the agent in
# sbin, the operator tools in bin, the manual pages, the sample configuration and the
# metrics reference; on FreeBSD also the rc.d script. No newsyslog entry: the agent rotates
# its log by size itself, and a second scheme in the same directory would leave each
# one's backups to pile up unseen by the other. PREFIX comes from CMAKE_INSTALL_PREFIX or
# `cmake --install --prefix`, and DESTDIR is honoured:
#   DESTDIR=/tmp/x cmake --install build --prefix /usr/local
include(GNUInstallDirs)

install(TARGETS hux-os-metrics RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Every executable the tools/ subfolders define is an operator tool.
get_property(hux_tool_dirs DIRECTORY ${PROJECT_SOURCE_DIR}/tools PROPERTY SUBDIRECTORIES)
foreach(dir ${hux_tool_dirs})
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
endforeach()

file(GLOB hux_man_pages ${PROJECT_SOURCE_DIR}/docs/man/*.[1-9])
foreach(page ${hux_man_pages})
  string(REGEX MATCH "[1-9]$" section "${page}")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# The agent reads /etc/pellmoss/ by default; a package keeps its sample under its own
# etc (/usr/local/etc/pellmoss on FreeBSD) for the operator to copy and point
# --config-file (or the rc.d script's hux_os_metrics_config) at.
install(FILES ${PROJECT_SOURCE_DIR}/docs/hux-os-metrics.conf.sample
        DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/pellmoss)
# The port's DOCS option turns this off.
option(HUX_INSTALL_DOCS "Install the metrics reference and the licence into the doc directory" ON)
if(HUX_INSTALL_DOCS)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/metrics.md ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  set(hux_service_default ON)
else()
  set(hux_service_default OFF)
endif()
option(HUX_INSTALL_SERVICE "Install the FreeBSD rc.d scripts" ${hux_service_default})
if(HUX_INSTALL_SERVICE)
  # The scripts are the port's files/<service>.in (the port's USE_RC_SUBR installs them
  # there and turns this off); pkg-message.in is the port's message, no script.
  # %%PREFIX%% becomes the prefix of the installation itself, which --prefix may change
  # after configuring, so the substitution happens at install time.
  file(GLOB hux_rc_scripts ${PROJECT_SOURCE_DIR}/packaging/freebsd/port/files/*.in)
  list(FILTER hux_rc_scripts EXCLUDE REGEX "/pkg-message\\.in$")
  foreach(rc ${hux_rc_scripts})
    get_filename_component(service "${rc}" NAME_WLE)
    install(CODE "
      set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
      file(READ \"${rc}\" text)
      string(REPLACE \"%%PREFIX%%\" \"\${prefix}\" text \"\${text}\")
      set(dest \"\$ENV{DESTDIR}\${prefix}/etc/rc.d/${service}\")
      get_filename_component(dir \"\${dest}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${dir}\")
      file(WRITE \"\${dest}.tmp\" \"\${text}\")
      file(CHMOD \"\${dest}.tmp\" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
           GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      file(RENAME \"\${dest}.tmp\" \"\${dest}\")
      message(STATUS \"Installing: \${dest}\")")
  endforeach()
endif()
