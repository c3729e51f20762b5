/*
 * Parses the engine's address into an Endpoint and encodes text for request targets. ParseHost
 * splits off the scheme, handles Unix paths itself and hands TCP addresses to ParseTcp; both
 * report bad input through Malformed. HostHeader later rebuilds the authority from the parsed
 * fields, so it relies on the host being stored without brackets. The two escape functions share
 * one unreserved set and differ in what else they keep. No state is held between calls.
 */
#include "engine/endpoint.h"

#include <nlohmann/json.hpp>

namespace engine {
namespace {

helper::Error Malformed(const std::string& host, std::string_view why) {
  std::string text = "invalid DOCKER_HOST \"";
  text += host;
  text += "\": ";
  text += why;
  return helper::Error(std::move(text));
}

bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// The cast to unsigned char matters: where char is signed, a byte such as 0xC3 would be negative
// and index before kHex. Here it gives C and 3, so "%C3".
void AppendPercent(std::string* out, char c) {
  static const char kHex[] = "0123456789ABCDEF";
  auto b = static_cast<unsigned char>(c);
  out->push_back('%');
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 15]);
}

helper::Error ParseTcp(const std::string& host, std::string_view rest, Endpoint* out) {
  size_t slash = rest.find('/');
  // Without a slash the count is npos, so the authority is all of rest.
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (path.find_first_of("?#") != std::string_view::npos) {
    return Malformed(host, "a query or fragment is not allowed");
  }

  std::string_view name, port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Malformed(host, "unclosed \"[\" in the address");
    // For "[::1]:2376", close is 4, so name is "::1" and after is ":2376".
    name = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') return Malformed(host, "missing port");
    port = after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return Malformed(host, "missing port");
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    // The split is at the last colon, so an unbracketed "::1:2375" leaves "::1" as the name, and
    // its remaining colons give it away.
    if (name.find(':') != std::string_view::npos) {
      return Malformed(host, "an IPv6 address needs brackets");
    }
  }
  if (name.empty()) return Malformed(host, "missing host name");
  // At most five digits get through, so std::stoul below can neither throw nor overflow.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos) {
    return Malformed(host, "invalid port");
  }
  unsigned long number = std::stoul(std::string(port));
  if (number == 0 || number > 65535) return Malformed(host, "invalid port");

  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Reached only after every check, so a failed parse leaves *out untouched.
  out->kind = Endpoint::Kind::kTcp;
  out->path.clear();
  out->host = std::string(name);
  out->port = std::string(port);
  out->base_path = std::string(path);
  return {};
}

}  // namespace

helper::Error ParseHost(const std::string& host, Endpoint* out) {
  size_t sep = host.find("://");
  if (sep == std::string::npos) return Malformed(host, "expected unix://PATH or tcp://HOST:PORT");
  std::string_view scheme(host.data(), sep);
  std::string_view rest = std::string_view(host).substr(sep + 3);
  if (scheme == "unix") {
    if (rest.empty()) return Malformed(host, "missing socket path");
    *out = Endpoint{};
    out->path = std::string(rest);
    return {};
  }
  if (scheme == "tcp") return ParseTcp(host, rest, out);
  return Malformed(host, "unsupported scheme \"" + std::string(scheme) + "\"");
}

std::string HostHeader(const Endpoint& ep) {
  if (ep.kind == Endpoint::Kind::kUnix) return "docker";
  // Only an IPv6 host holds a colon, as ParseTcp refuses others; "::1" with port 2376 becomes
  // "[::1]:2376".
  if (ep.host.find(':') != std::string::npos) return "[" + ep.host + "]:" + ep.port;
  return ep.host + ":" + ep.port;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 16);
  for (char c : value) {
    if (IsUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(&out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view segment) {
  static constexpr std::string_view kKept = "!$&'()*+,;=:@";
  std::string out;
  out.reserve(segment.size());
  for (char c : segment) {
    // A space is not kept and becomes "%20", since "+" stands for itself in a path: "a b/c" gives
    // "a%20b%2Fc".
    if (IsUnreserved(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      AppendPercent(&out, c);
    }
  }
  return out;
}

std::string FilterJson(const std::string& filter, const std::string& value) {
  const nlohmann::json filters = {{filter, {{value, true}}}};
  // With replace, invalid UTF-8 turns into U+FFFD; the default handler would throw. The indent of
  // -1 keeps the text on one line.
  return filters.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace engine
