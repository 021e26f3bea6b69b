# Writes the tunnel client's built-in public roots (cmake -P): every
# certificate of the Mozilla root programme as Debian's ca-certificates ships
# it, one PEM file each, in ROOTS_DIR; one table row per file, in name order,
# written to OUT (replaced only when its text changes).
if(NOT ROOTS_DIR OR NOT OUT)
  message(FATAL_ERROR "builtin_roots.cmake needs ROOTS_DIR and OUT")
endif()
file(GLOB certs "${ROOTS_DIR}/*.crt")
list(SORT certs)
list(LENGTH certs count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates in ${ROOTS_DIR}: install ca-certificates")
endif()
set(rows "")
foreach(cert ${certs})
  get_filename_component(name "${cert}" NAME)
  string(REPLACE "\\" "\\\\" name "${name}")
  string(REPLACE "\"" "\\\"" name "${name}")
  file(READ "${cert}" pem)
  if(pem MATCHES "\\)orlun_pem\"")
    message(FATAL_ERROR "${cert} cannot be quoted")
  endif()
  string(APPEND rows "    {\"${name}\",\n     R\"orlun_pem(${pem})orlun_pem\"},\n")
endforeach()
file(WRITE "${OUT}.new"
  "// Generated at build time from ${ROOTS_DIR} (${count} files); do not edit.\n"
  "#include \"orlun/builtin_roots.hpp\"\n\n"
  "namespace orlun::tls {\n\n"
  "namespace {\n\n"
  "constexpr BuiltinRoot kRoots[] = {\n${rows}};\n\n"
  "}  // namespace\n\n"
  "std::span<const BuiltinRoot> builtin_roots() { return kRoots; }\n\n"
  "}  // namespace orlun::tls\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
