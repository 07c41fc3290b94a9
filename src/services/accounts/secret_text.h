#pragma once

// Best-effort wiping of secrets (passwords, one-time passes, auth keys, tokens) that the
// launcher's own code holds, so a freed buffer does not keep them until it is reused.

#include <string>

namespace kavo::accounts {

// Overwrites the text's bytes with zeros (in a way the compiler keeps), then empties it.
void wipe(std::string& text);

// Wipes the named text when the scope ends, on every way out.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipe(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace kavo::accounts
