// The engine's address and the text encodings of request targets: pure
// functions, kept apart from the transport so they are cheap to test.
#pragma once

#include <string>
#include <string_view>

#include "helper/error.h"

namespace engine {

/// Where the engine listens, as DOCKER_HOST names it.
struct Endpoint {
  enum class Kind { kUnix, kTcp };
  Kind kind = Kind::kUnix;
  std::string path;       // kUnix: the socket's file name
  std::string host;       // kTcp: host name or address, IPv6 without brackets
  std::string port;       // kTcp: decimal port
  std::string base_path;  // kTcp: prefix of every request path, "" or "/a/b" (no trailing "/")
};

/// Parses "unix://PATH" or "tcp://HOST:PORT[/PATH]" ("[v6addr]" for IPv6
/// hosts). Any other form gives an error that quotes host and says what is
/// wrong with it.
helper::Error ParseHost(const std::string& host, Endpoint* out);

/// The value of the Host header for requests to ep ("docker" on Unix sockets).
std::string HostHeader(const Endpoint& ep);

/// Percent-encodes a query parameter value: unreserved characters
/// (A-Z a-z 0-9 - _ . ~) stay, a space becomes "+", all else becomes %XX.
std::string QueryEscape(std::string_view value);

/// Percent-encodes one path segment: unreserved characters and
/// ! $ & ' ( ) * + , ; = : @ stay, all else (including "/") becomes %XX.
std::string PathEscape(std::string_view segment);

/// The filters query value {"<filter>":{"<value>":true}} as JSON text.
std::string FilterJson(const std::string& filter, const std::string& value);

}  // namespace engine
