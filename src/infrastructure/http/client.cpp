/*
 * Defines set_network_overrides for testing builds only; this definition discards the overrides it
 * receives.
 */
#include "infrastructure/http/client.h"

namespace kavo::http {

#ifdef KAVO_TESTING
void set_network_overrides(std::optional<NetworkOverrides>) {}
#endif

}  // namespace kavo::http
