# Each layer of src/ is its own library that sees only its own folder and the folders of the
# layers it links. A layer's folder is exposed through a root of its own in the build tree that
# holds a single link to it, so `#include "services/…"` resolves only in targets that link the
# services: an include that runs against the direction of the layers fails to build.
#
#   kavo_layer(<target> <folder under src/>)
function(kavo_layer target folder)
  set(root ${PROJECT_BINARY_DIR}/layers/${target})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
