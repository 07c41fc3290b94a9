// The address of a file on the built-in file server.
#pragma once

#include <string>
#include <string_view>

#include "kavolib/config.h"

namespace kavo::testing {

inline std::string file_server_url(std::string_view path) {
  return kavolib::config::get_config_value("FILE_SERVER_URL").value() + "/" + std::string(path);
}

}  // namespace kavo::testing
