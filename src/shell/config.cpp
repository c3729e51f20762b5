#include "shell/config.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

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

namespace {

// ---------------------------------------------------------------------------
// A parsed JSON document that keeps every object member in input order,
// duplicates included (nlohmann's own value types merge duplicate keys).
// Nodes live in one flat vector so that deep nesting costs no recursion to
// build or to free; only the known fields are walked, and their depth is fixed.

struct Node {
  enum Type { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kObject, kArray };
  Type type = kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  std::string text;  // a string's value, or a float as written
  std::vector<std::pair<std::string, size_t>> members;
  std::vector<size_t> elements;

  static Node Of(Type type) {
    Node n;
    n.type = type;
    return n;
  }
};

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

// ---------------------------------------------------------------------------
// Decoding the tree into the records.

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

class Decoder;

// One field of a record: its key and how to decode a member's value into it.
template <typename Record>
struct Field {
  std::string_view key;
  void (*decode)(Decoder& decoder, size_t node, const std::string& path, Record* out);
};

// The fields of each record type: one table per type, built once (below).
std::span<const Field<BindOptions>> FieldsOf(const BindOptions*);
std::span<const Field<DriverConfig>> FieldsOf(const DriverConfig*);
std::span<const Field<VolumeOptions>> FieldsOf(const VolumeOptions*);
std::span<const Field<TmpfsOptions>> FieldsOf(const TmpfsOptions*);
std::span<const Field<Mount>> FieldsOf(const Mount*);
std::span<const Field<RecordSettings>> FieldsOf(const RecordSettings*);
std::span<const Field<Container>> FieldsOf(const Container*);
std::span<const Field<Logging>> FieldsOf(const Logging*);
std::span<const Field<Engine>> FieldsOf(const Engine*);
std::span<const Field<MainConfig>> FieldsOf(const MainConfig*);
std::span<const Field<UserGroupMatch>> FieldsOf(const UserGroupMatch*);
std::span<const Field<UserGroupConfig>> FieldsOf(const UserGroupConfig*);

// The field a member's key names: matched exactly first, then without
// regard to letter case; null when none.
template <typename Record>
const Field<Record>* FindField(std::span<const Field<Record>> fields, std::string_view key) {
  for (const Field<Record>& f : fields) {
    if (f.key == key) return &f;
  }
  for (const Field<Record>& f : fields) {
    if (FoldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

class Decoder {
 public:
  explicit Decoder(const std::vector<Node>& nodes) : nodes_(nodes) {}

  const helper::Error& error() const { return error_; }

  // A record field: null leaves it empty; anything but an object fails. The
  // members are decoded into the fields of FieldsOf(Record), in input order,
  // so that a later duplicate overwrites an earlier one. Members naming no
  // field are skipped whatever their value.
  template <typename Record>
  void Object(size_t index, const std::string& path, Record* out) {
    const Node& n = nodes_[index];
    Record fresh{};
    if (n.type == Node::kObject) {
      const std::span<const Field<Record>> fields = FieldsOf(&fresh);
      for (const auto& [key, member] : n.members) {
        const Field<Record>* field = FindField(fields, key);
        if (field != nullptr) field->decode(*this, member, Join(path, field->key), &fresh);
      }
    } else if (n.type != Node::kNull) {
      Fail(path, "an object", n);
    }
    *out = std::move(fresh);
  }

  // An optional record: null (or absence) is no record.
  template <typename Record>
  void Optional(size_t index, const std::string& path, std::optional<Record>* out) {
    if (nodes_[index].type == Node::kNull) {
      out->reset();
      return;
    }
    Record fresh{};
    Object(index, path, &fresh);
    *out = std::move(fresh);
  }

  void String(size_t index, const std::string& path, std::string* out) {
    const Node& n = nodes_[index];
    if (n.type == Node::kString) {
      *out = n.text;
    } else {
      if (n.type != Node::kNull) Fail(path, "a string", n);
      out->clear();
    }
  }

  void Bool(size_t index, const std::string& path, bool* out) {
    const Node& n = nodes_[index];
    if (n.type != Node::kBool && n.type != Node::kNull) Fail(path, "a boolean", n);
    *out = n.type == Node::kBool && n.boolean;
  }

  // A whole number in [min, max], written without fraction or exponent.
  template <typename T>
  void Whole(size_t index, const std::string& path, T* out) {
    const Node& n = nodes_[index];
    *out = 0;
    constexpr auto kMin = std::numeric_limits<T>::min();
    constexpr auto kMax = std::numeric_limits<T>::max();
    const std::string want = "a whole number from " + std::to_string(int64_t{kMin}) + " to " +
                             std::to_string(uint64_t{kMax});
    switch (n.type) {
      case Node::kNull:
        return;
      case Node::kInteger:
        if (n.integer >= int64_t{kMin} &&
            (n.integer < 0 || uint64_t(n.integer) <= uint64_t{kMax})) {
          *out = static_cast<T>(n.integer);
        } else {
          Fail(path, want, std::to_string(n.integer));
        }
        return;
      case Node::kUnsigned:
        if (n.unsigned_integer <= uint64_t{kMax}) {
          *out = static_cast<T>(n.unsigned_integer);
        } else {
          Fail(path, want, std::to_string(n.unsigned_integer));
        }
        return;
      case Node::kFloat:
        Fail(path, want, n.text);
        return;
      default:
        Fail(path, want, n);
    }
  }

  void StringMap(size_t index, const std::string& path, std::map<std::string, std::string>* out) {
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

  void OptionalStringMap(size_t index, const std::string& path,
                         std::optional<std::map<std::string, std::string>>* out) {
    out->reset();
    if (nodes_[index].type == Node::kNull) return;
    std::map<std::string, std::string> map;
    StringMap(index, path, &map);
    *out = std::move(map);
  }

  // An object handed on to the engine as written: its members are the
  // engine's to judge, so any JSON value passes, nested up to kMaxValueDepth.
  void PassedObject(size_t index, const std::string& path, nlohmann::json* out) {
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

  void Volumes(size_t index, const std::string& path, std::optional<std::vector<Mount>>* out) {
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

  // ---- A field's value, by the field's type.

  void Value(size_t index, const std::string& path, std::string* out) { String(index, path, out); }
  void Value(size_t index, const std::string& path, bool* out) { Bool(index, path, out); }
  void Value(size_t index, const std::string& path, int8_t* out) { Whole(index, path, out); }
  void Value(size_t index, const std::string& path, int64_t* out) { Whole(index, path, out); }
  void Value(size_t index, const std::string& path, uint32_t* out) { Whole(index, path, out); }
  void Value(size_t index, const std::string& path, std::map<std::string, std::string>* out) {
    StringMap(index, path, out);
  }
  void Value(size_t index, const std::string& path,
             std::optional<std::map<std::string, std::string>>* out) {
    OptionalStringMap(index, path, out);
  }
  void Value(size_t index, const std::string& path, nlohmann::json* out) {
    PassedObject(index, path, out);
  }
  void Value(size_t index, const std::string& path, std::optional<std::vector<Mount>>* out) {
    Volumes(index, path, out);
  }
  template <typename Record>
  void Value(size_t index, const std::string& path, Record* out) {
    Object(index, path, out);
  }
  template <typename Record>
  void Value(size_t index, const std::string& path, std::optional<Record>* out) {
    Optional(index, path, out);
  }

 private:
  // Deeper than any engine object needs; the bound keeps the recursion of
  // AnyValue, and of everything that later walks the value, short.
  static constexpr int kMaxValueDepth = 32;

  // Converts the value at index; a later duplicate key replaces an earlier one.
  bool AnyValue(size_t index, const std::string& path, int depth, nlohmann::json* out) {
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
      case Node::kFloat: {
        // The parser has already refused numbers that overflow a double.
        double value = 0;
        std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
        // A whole number written with an exponent or a fraction (2e9,
        // 1024.0) goes on as a whole number: the engine's integer members
        // refuse "2000000000.0".
        if (std::trunc(value) == value && value >= -0x1p63 && value < 0x1p63) {
          *out = static_cast<int64_t>(value);
        } else {
          *out = value;
        }
        return true;
      }
      case Node::kString:
        *out = n.text;
        return true;
      case Node::kObject:
        *out = nlohmann::json::object();
        for (const auto& [key, member] : n.members) {
          if (!AnyValue(member, Join(path, key), depth + 1, &(*out)[key])) return false;
        }
        return true;
      case Node::kArray:
        *out = nlohmann::json::array();
        for (size_t i = 0; i < n.elements.size(); ++i) {
          out->push_back(nullptr);
          if (!AnyValue(n.elements[i], path + "[" + std::to_string(i) + "]", depth + 1,
                        &out->back())) {
            return false;
          }
        }
        return true;
    }
    return false;
  }

  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  // Keeps the first fault; decoding goes on but its result is discarded.
  void Fail(const std::string& path, const std::string& want, const std::string& have) {
    if (error_) return;
    std::string where = path.empty() ? "the document" : "\"" + path + "\"";
    error_ = helper::Error("cannot decode " + where + ": want " + want + ", have " + have);
  }
  void Fail(const std::string& path, const std::string& want, const Node& have) {
    Fail(path, want, KindOf(have));
  }

  const std::vector<Node>& nodes_;
  helper::Error error_;
};

// A field that decodes into member of its record, by the member's type.
template <typename T>
struct MemberOf;
template <typename Record, typename Type>
struct MemberOf<Type Record::*> {
  using RecordType = Record;
};

template <auto member>
constexpr auto Member(std::string_view key) {
  using Record = typename MemberOf<decltype(member)>::RecordType;
  return Field<Record>{key, [](Decoder& d, size_t node, const std::string& path, Record* out) {
                         d.Value(node, path, &(out->*member));
                       }};
}

std::span<const Field<BindOptions>> FieldsOf(const BindOptions*) {
  static constexpr Field<BindOptions> kFields[] = {
      Member<&BindOptions::Propagation>("Propagation"),
      Member<&BindOptions::NonRecursive>("NonRecursive"),
  };
  return kFields;
}

std::span<const Field<DriverConfig>> FieldsOf(const DriverConfig*) {
  static constexpr Field<DriverConfig> kFields[] = {
      Member<&DriverConfig::Name>("Name"),
      Member<&DriverConfig::Options>("Options"),
  };
  return kFields;
}

std::span<const Field<VolumeOptions>> FieldsOf(const VolumeOptions*) {
  static constexpr Field<VolumeOptions> kFields[] = {
      Member<&VolumeOptions::NoCopy>("NoCopy"),
      Member<&VolumeOptions::Labels>("Labels"),
      Member<&VolumeOptions::DriverConfig>("DriverConfig"),
  };
  return kFields;
}

std::span<const Field<TmpfsOptions>> FieldsOf(const TmpfsOptions*) {
  static constexpr Field<TmpfsOptions> kFields[] = {
      Member<&TmpfsOptions::SizeBytes>("SizeBytes"),
      Member<&TmpfsOptions::Mode>("Mode"),
  };
  return kFields;
}

std::span<const Field<Mount>> FieldsOf(const Mount*) {
  static constexpr Field<Mount> kFields[] = {
      Member<&Mount::Type>("Type"),
      Member<&Mount::Source>("Source"),
      Member<&Mount::Target>("Target"),
      Member<&Mount::ReadOnly>("ReadOnly"),
      Member<&Mount::Consistency>("Consistency"),
      Member<&Mount::BindOptions>("BindOptions"),
      Member<&Mount::VolumeOptions>("VolumeOptions"),
      Member<&Mount::TmpfsOptions>("TmpfsOptions"),
  };
  return kFields;
}

std::span<const Field<Container>> FieldsOf(const Container*) {
  static constexpr Field<Container> kFields[] = {
      Member<&Container::Image>("image"),
      Member<&Container::Prefix>("prefix"),
      Member<&Container::Entrypoint>("entrypoint"),
      Member<&Container::Shell>("shell"),
      Member<&Container::Workdir>("workdir"),
      Member<&Container::Volumes>("volumes"),
      Member<&Container::HostConfig>("hostConfig"),
      Member<&Container::Env>("env"),
      Member<&Container::IdleTimeout>("idleTimeout"),
      Member<&Container::DetachedTimeout>("detachedTimeout"),
      Member<&Container::MaxSessions>("maxSessions"),
      Member<&Container::Record>("record"),
  };
  return kFields;
}

std::span<const Field<RecordSettings>> FieldsOf(const RecordSettings*) {
  static constexpr Field<RecordSettings> kFields[] = {
      Member<&RecordSettings::Dir>("dir"),
      Member<&RecordSettings::Input>("input"),
      Member<&RecordSettings::Commands>("commands"),
      Member<&RecordSettings::Required>("required"),
  };
  return kFields;
}

std::span<const Field<Logging>> FieldsOf(const Logging*) {
  static constexpr Field<Logging> kFields[] = {
      Member<&Logging::Level>("level"),
      Member<&Logging::Path>("path"),
  };
  return kFields;
}

std::span<const Field<Engine>> FieldsOf(const Engine*) {
  static constexpr Field<Engine> kFields[] = {
      Member<&Engine::Host>("host"),
      Member<&Engine::CertPath>("certPath"),
      Member<&Engine::ApiVersion>("apiVersion"),
  };
  return kFields;
}

std::span<const Field<MainConfig>> FieldsOf(const MainConfig*) {
  static constexpr Field<MainConfig> kFields[] = {
      Member<&MainConfig::Logging>("logging"),     Member<&MainConfig::Include>("include"),
      Member<&MainConfig::Container>("container"), Member<&MainConfig::Engine>("engine"),
      Member<&MainConfig::LockDir>("lockDir"),
  };
  return kFields;
}

std::span<const Field<UserGroupMatch>> FieldsOf(const UserGroupMatch*) {
  static constexpr Field<UserGroupMatch> kFields[] = {
      Member<&UserGroupMatch::Type>("type"),
      Member<&UserGroupMatch::Name>("name"),
  };
  return kFields;
}

std::span<const Field<UserGroupConfig>> FieldsOf(const UserGroupConfig*) {
  static constexpr Field<UserGroupConfig> kFields[] = {
      Member<&UserGroupConfig::Match>("match"),
      Member<&UserGroupConfig::ConfigPath>("configPath"),
      Member<&UserGroupConfig::Container>("container"),
  };
  return kFields;
}

template <typename Record>
helper::Error Decode(std::string_view content, Record* out) {
  std::vector<Node> nodes;
  if (helper::Error err = ParseTree(content, &nodes)) return err;
  Decoder decoder(nodes);
  Record record{};
  // A top-level null, like a null member, leaves everything empty.
  decoder.Object(0, "", &record);
  if (decoder.error()) return decoder.error();
  *out = std::move(record);
  return {};
}

}  // namespace

helper::Error DecodeMainConfig(std::string_view content, MainConfig* out) {
  return Decode(content, out);
}

helper::Error DecodeUserGroupConfig(std::string_view content, UserGroupConfig* out) {
  return Decode(content, out);
}

}  // namespace shell
