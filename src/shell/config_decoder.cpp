#include "shell/config_decoder.h"

#include <charconv>
#include <cmath>
#include <exception>

namespace shell {

// Besides ASCII letters, simple Unicode case folding maps exactly two
// characters onto ASCII letters: KELVIN SIGN onto "k" and LONG S onto "s".
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (char want : name) {
    const char lower = static_cast<char>(want >= 'A' && want <= 'Z' ? want + 32 : want);
    if (k < key.size()) {
      const char c = key[k];
      const char c_lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (c_lower == lower) {
        ++k;
        continue;
      }
    }
    if (lower == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else if (lower == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else {
      return false;
    }
  }
  return k == key.size();
}

namespace config_decoding {
namespace {

class TreeBuilder {
 public:
  using json = nlohmann::json;

  std::vector<Node> nodes;
  std::string error;

  bool null() { return Add(Node{}); }
  bool boolean(bool value) {
    Node n = Node::Of(Node::kBool);
    n.boolean = value;
    return Add(std::move(n));
  }
  bool number_integer(json::number_integer_t value) {
    Node n = Node::Of(Node::kInteger);
    n.integer = value;
    return Add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n = Node::Of(Node::kUnsigned);
    n.unsigned_integer = value;
    return Add(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t& written) {
    Node n = Node::Of(Node::kFloat);
    n.text = written;
    return Add(std::move(n));
  }
  bool string(json::string_t& value) {
    Node n = Node::Of(Node::kString);
    n.text = std::move(value);
    return Add(std::move(n));
  }
  bool binary(json::binary_t&) {
    error = "unexpected binary value";
    return false;
  }
  bool start_object(std::size_t) {
    if (!Add(Node::Of(Node::kObject))) return false;
    open_.push_back(nodes.size() - 1);
    return true;
  }
  bool key(json::string_t& key) {
    pending_key_ = std::move(key);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!Add(Node::Of(Node::kArray))) return false;
    open_.push_back(nodes.size() - 1);
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (!what.empty() && what[0] == '[') {
      size_t end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error = what;
    return false;
  }

 private:
  // Appends a value node to the innermost open container (or makes it the root).
  bool Add(Node node) {
    nodes.push_back(std::move(node));
    const size_t index = nodes.size() - 1;
    if (!open_.empty()) {
      Node& parent = nodes[open_.back()];
      if (parent.type == Node::kObject) {
        parent.members.emplace_back(std::move(pending_key_), index);
      } else {
        parent.elements.push_back(index);
      }
    }
    return true;
  }

  std::vector<size_t> open_;
  std::string pending_key_;
};

// A number written with a fraction or an exponent. The parser has already
// refused numbers that overflow a double. A whole number so written (2e9,
// 1024.0) goes on as a whole number: the engine's integer members refuse
// "2000000000.0".
nlohmann::json FloatValue(const Node& n) {
  double value = 0;
  std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
  if (std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63) {
    return static_cast<int64_t>(value);
  }
  return value;
}

}  // namespace

// Parses content into a tree whose root is nodes[0].
helper::Error ParseTree(std::string_view content, std::vector<Node>* nodes) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(content.begin(), content.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    builder.error = ex.what();
  }
  if (!ok || builder.nodes.empty()) {
    return helper::Error(builder.error.empty() ? "invalid JSON" : builder.error);
  }
  *nodes = std::move(builder.nodes);
  return {};
}

// The kind of a value, as fault descriptions name it.
const char* KindOf(const Node& n) {
  switch (n.type) {
    case Node::kNull:
      return "null";
    case Node::kBool:
      return "a boolean";
    case Node::kInteger:
    case Node::kUnsigned:
    case Node::kFloat:
      return "a number";
    case Node::kString:
      return "a string";
    case Node::kObject:
      return "an object";
    case Node::kArray:
      return "an array";
  }
  return "a value";
}

void Decoder::String(size_t index, const std::string& path, std::string* out) {
  const Node& n = nodes_[index];
  if (n.type == Node::kString) {
    *out = n.text;
  } else {
    if (n.type != Node::kNull) Fail(path, "a string", n);
    out->clear();
  }
}

void Decoder::Bool(size_t index, const std::string& path, bool* out) {
  const Node& n = nodes_[index];
  if (n.type != Node::kBool && n.type != Node::kNull) Fail(path, "a boolean", n);
  *out = n.type == Node::kBool && n.boolean;
}

void Decoder::StringMap(size_t index, const std::string& path,
                        std::map<std::string, std::string>* out) {
  const Node& n = nodes_[index];
  out->clear();
  if (n.type == Node::kNull) return;
  if (n.type != Node::kObject) {
    Fail(path, "an object", n);
    return;
  }
  for (const auto& [key, value] : n.members) {
    String(value, Join(path, key), &(*out)[key]);
  }
}

void Decoder::OptionalStringMap(size_t index, const std::string& path,
                                std::optional<std::map<std::string, std::string>>* out) {
  out->reset();
  if (nodes_[index].type == Node::kNull) return;
  std::map<std::string, std::string> map;
  StringMap(index, path, &map);
  *out = std::move(map);
}

// An object handed on to the engine as written: its members are the
// engine's to judge, so any JSON value passes, nested up to kMaxValueDepth.
void Decoder::PassedObject(size_t index, const std::string& path, nlohmann::json* out) {
  const Node& n = nodes_[index];
  *out = nullptr;
  if (n.type == Node::kNull) return;
  if (n.type != Node::kObject) {
    Fail(path, "an object", n);
    return;
  }
  nlohmann::json value;
  if (AnyValue(index, path, 1, &value)) *out = std::move(value);
}

void Decoder::Volumes(size_t index, const std::string& path,
                      std::optional<std::vector<Mount>>* out) {
  const Node& n = nodes_[index];
  out->reset();
  if (n.type == Node::kNull) return;
  if (n.type != Node::kArray) {
    Fail(path, "an array", n);
    return;
  }
  std::vector<Mount> mounts(n.elements.size());
  for (size_t i = 0; i < n.elements.size(); ++i) {
    Object(n.elements[i], path + "[" + std::to_string(i) + "]", &mounts[i]);
  }
  *out = std::move(mounts);
}

bool Decoder::AnyValue(size_t index, const std::string& path, int depth, nlohmann::json* out) {
  if (depth > kMaxValueDepth) {
    Fail(path, "at most " + std::to_string(kMaxValueDepth) + " levels of nesting", "more");
    return false;
  }
  const Node& n = nodes_[index];
  switch (n.type) {
    case Node::kNull:
      *out = nullptr;
      return true;
    case Node::kBool:
      *out = n.boolean;
      return true;
    case Node::kInteger:
      *out = n.integer;
      return true;
    case Node::kUnsigned:
      *out = n.unsigned_integer;
      return true;
    case Node::kFloat:
      *out = FloatValue(n);
      return true;
    case Node::kString:
      *out = n.text;
      return true;
    case Node::kObject:
      return AnyObject(n, path, depth, out);
    case Node::kArray:
      return AnyArray(n, path, depth, out);
  }
  return false;
}

bool Decoder::AnyObject(const Node& n, const std::string& path, int depth, nlohmann::json* out) {
  *out = nlohmann::json::object();
  for (const auto& [key, member] : n.members) {
    if (!AnyValue(member, Join(path, key), depth + 1, &(*out)[key])) return false;
  }
  return true;
}

bool Decoder::AnyArray(const Node& n, const std::string& path, int depth, nlohmann::json* out) {
  *out = nlohmann::json::array();
  for (size_t i = 0; i < n.elements.size(); ++i) {
    out->push_back(nullptr);
    if (!AnyValue(n.elements[i], path + "[" + std::to_string(i) + "]", depth + 1, &out->back())) {
      return false;
    }
  }
  return true;
}

void Decoder::Fail(const std::string& path, const std::string& want, const std::string& have) {
  if (error_) return;
  std::string where = path.empty() ? "the document" : "\"" + path + "\"";
  error_ = helper::Error("cannot decode " + where + ": want " + want + ", have " + have);
}

}  // namespace config_decoding
}  // namespace shell
