# Turns a PEM bundle into a C++ source with the text as one string (run at build time).
#   cmake -DIN=<bundle.pem> -DOUT=<file.cpp> -P gen_ca_bundle.cmake
# Only the certificate blocks are kept (comments and blank lines of the bundle dropped).
if(EXISTS "${IN}")
  file(STRINGS "${IN}" lines)
else()
  message(WARNING "CA bundle ${IN} not found: the embedded root bundle is empty")
  set(lines "")
endif()
set(body "")
set(inside FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^-----BEGIN CERTIFICATE-----")
    set(inside TRUE)
  endif()
  if(inside)
    string(APPEND body "${line}\n")
  endif()
  if(line MATCHES "^-----END CERTIFICATE-----")
    set(inside FALSE)
  endif()
endforeach()
string(LENGTH "${body}" size)
file(WRITE "${OUT}.tmp"
  "// Generated at build time from ${IN}. Do not edit.\n"
  "#include <cstddef>\n"
  "namespace hux::net {\n"
  "extern const char kEmbeddedRootsPemData[];\n"
  "extern const size_t kEmbeddedRootsPemSize;\n"
  "const char kEmbeddedRootsPemData[] = R\"hux_pem(${body})hux_pem\";\n"
  "const size_t kEmbeddedRootsPemSize = ${size};\n"
  "}  // namespace hux::net\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
