# Warning and sanitizer settings for our own code only; third-party code does not link this.
add_library(hux_cxx_settings INTERFACE)
target_compile_options(hux_cxx_settings INTERFACE
  -Wall -Wextra -Werror -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wold-style-cast -Wvla -Wformat=2)
# Frame pointers kept: the agent's profiles walk stacks by them (src/runtime/frames.h).
target_compile_options(hux_cxx_settings INTERFACE -fno-omit-frame-pointer)
target_include_directories(hux_cxx_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)

set(HUX_SANITIZE "" CACHE STRING "Sanitizer build: empty, asan-ubsan or tsan")
if(HUX_SANITIZE STREQUAL "asan-ubsan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(HUX_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HUX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown HUX_SANITIZE value: ${HUX_SANITIZE}")
endif()
