# hux_write_link_graph(FILE)
#   Writes every target of the tree with its direct link dependencies, one a line:
#     NAME <tab> TYPE <tab> FOLDER <tab> DEP;DEP;...
#   FOLDER is the target's source folder relative to the project (src/cloud/aws), DEP the
#   items as given, public and private alike (generator expressions left in). Called at the
#   end of the top-level CMakeLists.txt, when every target_link_libraries() has run, for the
#   layer check (tools/lint/check_layers.py).
function(hux_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    hux_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(hux_write_link_graph file)
  hux_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(text "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND deps ${iface})
    endif()
    list(REMOVE_DUPLICATES deps)
    # Generator expressions may hold ';': keep them whole, one item a list element.
    string(REPLACE "\n" " " deps "${deps}")
    string(APPEND text "${t}\t${type}\t${folder}\t${deps}\n")
  endforeach()
  file(WRITE ${file}.tmp "${text}")
  file(COPY_FILE ${file}.tmp ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.tmp)
endfunction()
