/*
 * Supplies the public key that builds are checked against. In test builds it comes from a key text
 * set by tests; otherwise it is decoded from the service profile on each call.
 */
#include "update/signing_key.h"

#include <sodium.h>

#include <mutex>
#include <string>
#include <vector>

#include "kavo/service_profile.h"

namespace kavo::update {
namespace {

// The profile holds the base64 of the whole two-line public-key file.
Result<PublicKey> profile_key() {
  std::string_view encoded = profile::kUpdaterPublicKey;
  if (sodium_init() < 0) return fail("the signature library could not be initialised");
  // Decoded base64 is always shorter than its text, so a buffer the size of the text is enough.
  // end must reach the text's end, so trailing characters fail.
  std::vector<unsigned char> file(encoded.size());
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(file.data(), file.size(), encoded.data(), encoded.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != encoded.data() + encoded.size())
    return fail("the built-in updater key is not valid base64");
  auto key = parse_public_key(std::string_view(reinterpret_cast<const char*>(file.data()), length));
  if (!key) return fail("the built-in updater key is unusable: " + key.error());
  return key;
}

#ifdef KAVO_TESTING
std::mutex g_test_key_lock;
std::string g_test_key;
#endif

}  // namespace

Result<PublicKey> trusted_update_key() {
#ifdef KAVO_TESTING
  {
    std::lock_guard guard(g_test_key_lock);
    // The test key is a plain public-key file text, not base64 like the profile's. The lock lets
    // tests set it while another thread reads it.
    if (!g_test_key.empty()) return parse_public_key(g_test_key);
  }
#endif
  return profile_key();
}

#ifdef KAVO_TESTING
void set_trusted_update_key_for_testing(std::string_view public_key_file) {
  std::lock_guard guard(g_test_key_lock);
  g_test_key = std::string(public_key_file);
}
#endif

}  // namespace kavo::update
