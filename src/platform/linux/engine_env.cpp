// The engine's environment variables: set once at start-up, left out of the programs we start.

#include "platform/engine_env.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace kavo::platform {
namespace {

// Written at start-up before any thread exists, only read afterwards.
std::vector<std::string>& names() {
  static std::vector<std::string> set;
  return set;
}

bool is_engine_entry(std::string_view entry) {
  return std::ranges::any_of(names(), [entry](const std::string& name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
}

}  // namespace

void set_engine_variable(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  if (::setenv(name, value, /*overwrite=*/0) == 0) names().emplace_back(name);
}

const std::vector<std::string>& engine_variables() {
  return names();
}

ProgramEnvironment::ProgramEnvironment() {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_engine_entry(*entry)) entries_.emplace_back(*entry);
  }
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace kavo::platform
