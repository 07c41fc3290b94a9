#include "services/accounts/secret_text.h"

#include <openssl/crypto.h>

namespace kavo::accounts {

void wipe(std::string& text) {
  // The whole allocation, not just the current length: an earlier, longer value may linger
  // beyond it.
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

}  // namespace kavo::accounts
