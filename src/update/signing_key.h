#pragma once

// The key that signs launcher builds: the service profile's updater key, fixed at build time.
// A shipped build has no way to trust another key.

#include <string_view>

#include "core/result.h"
#include "update/minisign.h"

namespace kavo::update {

// The key every downloaded build must be signed with.
Result<PublicKey> trusted_update_key();

#ifdef KAVO_TESTING
// Test builds only: trusts the key of this minisign public-key file (a throw-away key made at
// test time) instead of the profile's. Set from test code only; an empty text restores the
// profile's key.
void set_trusted_update_key_for_testing(std::string_view public_key_file);
#endif

}  // namespace kavo::update
