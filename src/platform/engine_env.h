#pragma once

// Environment variables for the window's engine. WebKit starts its web and network processes
// with this process's environment, so a variable set here reaches them; it is meant for them
// alone. The programs the launcher starts (the game, the program that opens a link, its own
// next build) get the environment the launcher was started with.

#include <string>
#include <vector>

namespace kavo::platform {

// Sets `name` to `value` for the engine, unless the environment already has `name`: a value
// the user gave stays, and is passed on to every program like any other variable. Call it
// before any thread exists: it calls setenv.
void set_engine_variable(const char* name, const char* value);

// The names that set_engine_variable has set.
const std::vector<std::string>& engine_variables();

// This process's environment without the engine's variables: the environment of a program
// the launcher starts, as exec and spawn take it.
class ProgramEnvironment {
 public:
  ProgramEnvironment();
  ProgramEnvironment(const ProgramEnvironment&) = delete;
  ProgramEnvironment& operator=(const ProgramEnvironment&) = delete;

  const std::vector<std::string>& entries() const { return entries_; }  // "NAME=value"
  // Null-terminated, pointing into entries().
  char* const* pointers() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace kavo::platform
