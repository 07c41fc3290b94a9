# Writes the page bridge script into a C++ source as a character array, so the launcher carries
# the same bridge.js file that page tests inject.
#   cmake -DINPUT=bridge.js -DOUTPUT=bridge_script.cpp -P embed_bridge.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from bridge.js at build time. Do not edit.\n"
  "namespace kavo::platform::webview {\n"
  "extern const char kBridgeScriptSource[];\n"
  "const char kBridgeScriptSource[] = {${chars}'\\0'};\n"
  "}  // namespace kavo::platform::webview\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
