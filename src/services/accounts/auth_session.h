#pragma once

// AUTH_SESSION: the HTTP client of the last successful sign-in, kept with its cookie store
// (the website's session cookies). It is only kept, asked about and dropped: no request is ever
// sent with it. Nothing of it is saved.

#include "http/client.h"

namespace kavo::accounts {

// Keeps `client`, replacing (and releasing) the client of an earlier sign-in.
void keep_auth_session(http::Client client);

// True while a client is kept.
bool has_auth_session();

// Drops the kept client; its cookies go with it.
void forget_auth_session();

}  // namespace kavo::accounts
