# Precompiled third-party headers for the tests: GoogleTest, cpp-httplib, standalone Asio,
# nlohmann/json and {fmt} make up most of what a test file parses. They are compiled once, by a
# small target of their own, and every test executable reuses them.
#
# Only third-party and standard headers go in, so the layer rule (cmake/Layers.cmake) still
# holds. A build without them (the release build, the dev build) still checks that every source
# includes the third-party headers it uses.
#
#   kavo_use_test_headers(target)   a test executable reuses the precompiled headers

set(kavo_test_pch_headers
  <filesystem> <functional> <map> <memory> <optional> <string> <string_view> <vector>
  <asio/async_result.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp> <asio/thread_pool.hpp>
  <asio/use_awaitable.hpp>
  <fmt/format.h> <nlohmann/json.hpp>
  <gmock/gmock.h> <gtest/gtest.h> <httplib.h>)

function(kavo_use_test_headers target)
  if(NOT KAVO_PRECOMPILED_HEADERS)
    return()
  endif()
  # The same usage requirements as the tests: a macro such as FMT_SHARED or
  # CPPHTTPLIB_OPENSSL_SUPPORT that differs would make the compiler skip the header. GLib's
  # compile flags bring -pthread (the macro _REENTRANT) to some tests, so all of them compile
  # with it.
  if(NOT TARGET kavo_test_pch)
    set(source ${PROJECT_BINARY_DIR}/generated/pch_anchor.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Gives the precompiled headers a target.\n")
    add_library(kavo_test_pch STATIC ${source})
    target_link_libraries(kavo_test_pch PRIVATE kavo_test_support)
    target_compile_options(kavo_test_pch PRIVATE -pthread)
    target_precompile_headers(kavo_test_pch PRIVATE ${kavo_test_pch_headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM kavo_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()
