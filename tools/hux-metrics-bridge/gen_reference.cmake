# Turns the metrics reference (docs/metrics.md) into a C++ source holding its text, so the
# bridge's HELP, TYPE and names come from the one document the agent is checked against.
#   cmake -DIN=<metrics.md> -DOUT=<file.cpp> -P gen_reference.cmake
# The text is kept whole (a CMake list would eat its semicolons); reference.cpp reads the
# table rows out of it.
file(READ "${IN}" text)
string(FIND "${text}" ")hux_ref\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the generator's string delimiter")
endif()
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN}. Do not edit.\n"
  "namespace hux::bridge {\n"
  "extern const char kMetricsReferenceText[];\n"
  "const char kMetricsReferenceText[] = R\"hux_ref(${text})hux_ref\";\n"
  "}  // namespace hux::bridge\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
