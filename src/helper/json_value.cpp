/*
 * Turns a JSON value tree into compact text by recursion, with every level appending to one
 * string. Members keep their insertion order, and keys get the same escaping as string values.
 */
#include "helper/json_value.h"

#include <charconv>
#include <cmath>

#include "helper/log.h"

namespace helper {
namespace {

// Shortest text that reads back as v: plain decimals from 1e-6 up to 1e21
// (so integral values have no fraction), exponent form outside that range.
void AppendFloat(std::string* out, double v) {
  if (!std::isfinite(v)) {
    out->append("null");  // JSON has no spelling for these
    return;
  }
  // The longest plain form is a sign, "0.", five zeros and 17 digits, so 64 bytes always suffice.
  char buf[64];
  double a = std::fabs(v);
  // Zero is below 1e-6 and needs its own test, or it would print as 0e+00.
  bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           plain ? std::chars_format::fixed : std::chars_format::scientific);
  std::string text(buf, res.ptr);
  // "1e-07" -> "1e-7", as most JSON writers print it.
  size_t n = text.size();
  // to_chars gives exponents at least two digits, so only a padded one matches: 1e-10 has '1'
  // after the minus and stays whole. Positive exponents start at 21 and have no padding.
  if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out->append(text);
}

void Append(std::string* out, const nlohmann::ordered_json& v) {
  using Type = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case Type::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out->push_back(',');
        first = false;
        AppendJsonString(key, JsonStringRules::kLogValue, out);
        out->push_back(':');
        Append(out, member);
      }
      out->push_back('}');
      return;
    }
    case Type::array: {
      out->push_back('[');
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out->push_back(',');
        Append(out, v[i]);
      }
      out->push_back(']');
      return;
    }
    case Type::string:
      AppendJsonString(v.get_ref<const std::string&>(), JsonStringRules::kLogValue, out);
      return;
    case Type::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return;
    case Type::number_integer:
      out->append(std::to_string(v.get<int64_t>()));
      return;
    // Read as unsigned, so values above the int64_t maximum don't turn negative.
    case Type::number_unsigned:
      out->append(std::to_string(v.get<uint64_t>()));
      return;
    case Type::number_float:
      AppendFloat(out, v.get<double>());
      return;
    case Type::null:
    // Binary and discarded values have no JSON form; null keeps the surrounding text valid.
    case Type::binary:
    case Type::discarded:
      out->append("null");
      return;
  }
}

}  // namespace

std::string EncodeJson(const nlohmann::ordered_json& v) {
  std::string out;
  Append(&out, v);
  return out;
}

}  // namespace helper
