# Precompiled third-party headers: standalone Asio, nlohmann/json and {fmt} make up most of what
# a source file of this project parses, and the tests add GoogleTest and cpp-httplib. Each set is
# compiled once, by a small target of its own, and every other C++ target of the build reuses it.
#
# Only the project's own headers stay out of them, so the layer rule (cmake/Layers.cmake) still
# holds. A build without them (the release build, the dev build) still checks that every source
# includes the third-party headers it uses.
#
#   kavo_precompile_headers()   call once, after every target is defined

set(kavo_pch_headers
  <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <asio/async_result.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/thread_pool.hpp>
  <asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)
set(kavo_test_pch_headers ${kavo_pch_headers} <gmock/gmock.h> <gtest/gtest.h> <httplib.h>)

# The C++ targets of a folder and of the folders below it.
function(kavo_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kavo_targets_below(${subdir} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether a target links one of the libraries named by a pattern, directly or through the
# project's own libraries.
function(kavo_links_any target pattern out)
  set(${out} FALSE PARENT_SCOPE)
  set(seen)
  set(pending ${target})
  list(LENGTH pending count)
  while(count GREATER 0)
    list(POP_FRONT pending current)
    list(LENGTH pending count)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(libraries ${current} LINK_LIBRARIES)
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(library IN LISTS libraries interface)
      if(library MATCHES "${pattern}")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
      if(TARGET ${library})
        list(APPEND pending ${library})
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
  endwhile()
endfunction()

function(kavo_precompile_headers)
  set(source ${PROJECT_BINARY_DIR}/generated/pch_anchor.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Gives the precompiled headers a target.\n")

  # The same usage requirements as the targets that reuse them: a macro such as FMT_SHARED or
  # CPPHTTPLIB_OPENSSL_SUPPORT that differs would make the compiler skip the header.
  add_library(kavo_pch STATIC ${source})
  target_link_libraries(kavo_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_compile_options(kavo_pch PRIVATE -pthread)
  target_precompile_headers(kavo_pch PRIVATE ${kavo_pch_headers})
  set(pch_targets kavo_pch)
  if(TARGET kavo_test_support)
    add_library(kavo_test_pch STATIC ${source})
    target_link_libraries(kavo_test_pch PRIVATE kavo_test_support)
    target_compile_options(kavo_test_pch PRIVATE -pthread)
    target_precompile_headers(kavo_test_pch PRIVATE ${kavo_test_pch_headers})
    list(APPEND pch_targets kavo_test_pch)
  endif()

  # The project's libraries (kavo_core and above) and what links them reuse the headers; a
  # target outside them keeps parsing its own includes. GLib's compile flags bring -pthread (the
  # macro _REENTRANT) to some of them, and a header compiled with other macros is skipped, so
  # every target that reuses one compiles with -pthread.
  kavo_targets_below(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(target IN_LIST pch_targets
       OR NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    kavo_links_any(${target} "^kavo_test_support$" is_test)
    kavo_links_any(${target} "^kavo_core$" on_core)
    if(is_test AND TARGET kavo_test_pch)
      target_precompile_headers(${target} REUSE_FROM kavo_test_pch)
    elseif(on_core OR target STREQUAL "kavo_core")
      target_precompile_headers(${target} REUSE_FROM kavo_pch)
    else()
      continue()
    endif()
    target_compile_options(${target} PRIVATE -pthread)
  endforeach()
endfunction()
