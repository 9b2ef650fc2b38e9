# hux_add_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   A subsystem library hux_NAME, named after its folder (src/sys/locking: hux_sys_locking).
#   DEPS are linked PUBLIC: what the library's headers need. PRIVATE_DEPS are what only its
#   sources use (OpenSSL, zlib, Boost, the JSON and XML readers), so a user of the library
#   does not come to rely on them unawares.
function(hux_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(hux_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(hux_${name} PUBLIC hux_cxx_settings ${ARG_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(hux_${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# hux_add_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#   One gtest executable per subsystem, registered with CTest under the labels given
#   (default: unit). Tests run with a private HOME so no user credentials are read.
function(hux_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE hux_cxx_settings hux_test_support ${ARG_DEPS}
                        GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300
    ENVIRONMENT "HOME=${CMAKE_BINARY_DIR}/test-home;HUX_SOURCE_DIR=${PROJECT_SOURCE_DIR};HUX_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Adds every immediate subdirectory of the current source dir that has a CMakeLists.txt,
# so subsystems can be added without editing a shared list.
function(hux_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# hux_add_fuzz(NAME SOURCES ... [DEPS ...])
#   A libFuzzer target hux_NAME_fuzz (run as ./hux_NAME_fuzz -max_total_time=60), built only
#   where the compiler provides libFuzzer (tests/fuzz checks once and sets HUX_FUZZ_LINK).
function(hux_add_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target hux_${name}_fuzz)
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE hux_cxx_settings ${ARG_DEPS} ${HUX_FUZZ_LINK})
endfunction()
