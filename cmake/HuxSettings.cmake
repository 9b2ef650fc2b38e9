# Warning and sanitizer settings for our own code only; third-party code does not link this.

# Warnings are errors in a developer's checkout and in CI, where a new warning must stop the
# change; a build from a release archive (a package builder, a newer compiler with new
# warnings) gets the warnings without failing. CMake's own switch, when given, decides:
#   -DCMAKE_COMPILE_WARNING_AS_ERROR=OFF (or cmake --compile-no-warning-as-error)
if(DEFINED CMAKE_COMPILE_WARNING_AS_ERROR)
  set(hux_werror_default ${CMAKE_COMPILE_WARNING_AS_ERROR})
elseif(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  set(hux_werror_default ON)
else()
  set(hux_werror_default OFF)
endif()
option(HUX_WARNINGS_AS_ERRORS "Treat compiler warnings in the project's own code as errors"
       ${hux_werror_default})

add_library(hux_cxx_settings INTERFACE)
target_compile_options(hux_cxx_settings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wold-style-cast -Wvla -Wformat=2
  $<$<BOOL:${HUX_WARNINGS_AS_ERRORS}>:-Werror>)
# Frame pointers kept: the agent's profiles walk stacks by them (src/runtime/frames.h).
target_compile_options(hux_cxx_settings INTERFACE -fno-omit-frame-pointer)

# hux_quote_include(TARGET SCOPE DIR...): DIR is searched for "..." includes only. The
# project's headers sit at paths like sys/... and net/..., where system headers live too; a
# plain -I would let #include <sys/x.h> find ours. With -iquote, <...> only ever reaches the
# system and third-party headers, and the seam check keeps ours off their paths.
function(hux_quote_include target scope)
  foreach(dir ${ARGN})
    target_compile_options(${target} ${scope} "SHELL:-iquote ${dir}")
  endforeach()
endfunction()
hux_quote_include(hux_cxx_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)

set(HUX_SANITIZE "" CACHE STRING "Sanitizer build: empty, asan-ubsan or tsan")
if(HUX_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HUX_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # GCC warns that TSan does not model the fences Boost.Asio's executors use; the network
  # library is compiled here only because the agent's tests link it, and the concurrency
  # under test (channels, select, the ticker, check-in) uses no fences.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT HUX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown HUX_SANITIZE value: ${HUX_SANITIZE}")
endif()

# Coverage instrumentation for libFuzzer in every library, so the parsers a fuzz target calls
# guide the fuzzer (clang only; see tests/fuzz and scripts/fuzz.sh).
option(HUX_FUZZ "Instrument all code for the fuzz targets (clang)" OFF)
if(HUX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
