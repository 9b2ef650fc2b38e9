# Installation, as FreeBSD users expect it (and the same layout elsewhere): the agent in
# sbin, the operator tools in bin, the manual pages, the sample configuration and the
# metrics reference; on FreeBSD also the rc.d script and the newsyslog entry. PREFIX comes
# from CMAKE_INSTALL_PREFIX or `cmake --install --prefix`, and DESTDIR is honoured:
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
install(FILES ${PROJECT_SOURCE_DIR}/docs/metrics.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  set(hux_service_default ON)
else()
  set(hux_service_default OFF)
endif()
option(HUX_INSTALL_SERVICE "Install the FreeBSD rc.d script and newsyslog entry"
       ${hux_service_default})
if(HUX_INSTALL_SERVICE)
  # %%PREFIX%% becomes the prefix of the installation itself, which --prefix may change
  # after configuring, so the substitution happens at install time.
  set(hux_pkg ${PROJECT_SOURCE_DIR}/packaging/freebsd)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    foreach(pair \"rc.d/hux_os_metrics.in;etc/rc.d/hux_os_metrics;755\"
                 \"rc.d/hux_metrics_bridge.in;etc/rc.d/hux_metrics_bridge;755\"
                 \"newsyslog.conf.d/hux_os_metrics.conf;etc/newsyslog.conf.d/hux_os_metrics.conf;644\")
      list(GET pair 0 from)
      list(GET pair 1 to)
      list(GET pair 2 mode)
      file(READ \"${hux_pkg}/\${from}\" text)
      string(REPLACE \"%%PREFIX%%\" \"\${prefix}\" text \"\${text}\")
      set(dest \"\$ENV{DESTDIR}\${prefix}/\${to}\")
      get_filename_component(dir \"\${dest}\" DIRECTORY)
      file(MAKE_DIRECTORY \"\${dir}\")
      file(WRITE \"\${dest}.tmp\" \"\${text}\")
      if(mode STREQUAL \"755\")
        set(perms OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      else()
        set(perms OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      endif()
      file(CHMOD \"\${dest}.tmp\" PERMISSIONS \${perms})
      file(RENAME \"\${dest}.tmp\" \"\${dest}\")
      message(STATUS \"Installing: \${dest}\")
    endforeach()")
endif()
