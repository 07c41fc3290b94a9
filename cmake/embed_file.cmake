# Writes a file into a C++ source as a character array NAME (with a NUL after the bytes) and its
# length NAME_size, so the launcher carries it: the page bridge script (the same bridge.js that
# page tests inject) and the window icon.
#   cmake -DINPUT=bridge.js -DOUTPUT=bridge_script.cpp -DNAME=kBridgeScriptSource
#         -DNAMESPACE=kavo::window::webview -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time. Do not edit.\n"
  "#include <cstddef>\n"
  "namespace ${NAMESPACE} {\n"
  "extern const char ${NAME}[];\n"
  "extern const std::size_t ${NAME}_size;\n"
  "const char ${NAME}[] = {${chars}'\\0'};\n"
  "const std::size_t ${NAME}_size = ${size};\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
