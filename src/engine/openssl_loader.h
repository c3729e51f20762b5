// OpenSSL is loaded when the first TLS endpoint is set up, not at start-up.
// A login over the local Unix socket, the common case, then never pays for
// mapping and relocating libssl and libcrypto: about a millisecond of CPU
// and 2 MiB of resident memory per login, a third of the client's own.
//
// The OpenSSL functions the transport calls are defined in
// openssl_loader.cpp with OpenSSL's own declarations and forward to the
// library's, so the calling code reads as plain OpenSSL.
#pragma once

#include "helper/error.h"

namespace engine {

/// Loads libssl.so.3 (which brings libcrypto) once; every call returns the
/// first call's outcome. Thread-safe. The forwarded functions load it on
/// first use too, and when it is missing they fail as OpenSSL's own do on
/// failure (null pointer, 0, "no error"), so call this first to learn why.
helper::Error LoadOpenSsl();

}  // namespace engine
