#include "shell/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "helper/file_read.h"
#include "helper/in_array.h"
#include "helper/json_value.h"
#include "helper/log.h"
#include "platform/pattern.h"
#include "shell/confined.h"
#include "shell/expand.h"
#include "shell/trust.h"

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
    constexpr auto min = std::numeric_limits<T>::min();
    constexpr auto max = std::numeric_limits<T>::max();
    const std::string want = "a whole number from " + std::to_string(int64_t{min}) + " to " +
                             std::to_string(uint64_t{max});
    switch (n.type) {
      case Node::kNull:
        return;
      case Node::kInteger:
        if (n.integer >= int64_t{min} && (n.integer < 0 || uint64_t(n.integer) <= uint64_t{max})) {
          *out = static_cast<T>(n.integer);
        } else {
          Fail(path, want, std::to_string(n.integer));
        }
        return;
      case Node::kUnsigned:
        if (n.unsigned_integer <= uint64_t{max}) {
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

// ---------------------------------------------------------------------------
// Encoding.

using ojson = nlohmann::ordered_json;

ojson StringMapJson(const std::map<std::string, std::string>& map) {
  ojson out = ojson::object();
  for (const auto& [key, value] : map) out[key] = value;  // std::map iterates in byte order
  return out;
}

ojson UserJson(const platform::User& user) {
  ojson out = ojson::object();
  out["Uid"] = user.Uid;
  out["Gid"] = user.Gid;
  out["Username"] = user.Username;
  out["Name"] = user.Name;
  out["HomeDir"] = user.HomeDir;
  return out;
}

ojson GroupJson(const platform::Group& group) {
  ojson out = ojson::object();
  out["Gid"] = group.Gid;
  out["Name"] = group.Name;
  return out;
}

// A debug record with one JSON field that is built only when the record is
// written: at a higher level, encoding every include file's settings would
// be most of the selection's own work.
template <typename MakeJson>
void DebugJson(std::string_view key, MakeJson make, std::string_view format,
               const std::string& arg) {
  helper::Event record = helper::LogDebug();
  if (record.enabled()) record.Json(key, helper::EncodeJson(make()));
  record.Msgf(format, arg);
}

// The include files that pattern names. A relative pattern would be taken
// from the login's working directory, which is the user's own: refused.
std::vector<std::string> IncludeFiles(const std::string& pattern, bool* refused) {
  if (!pattern.empty() && pattern[0] != '/') {
    *refused = true;
    helper::LogError()
        .Str("include", pattern)
        .Msgf("Include pattern %s is not an absolute path: no include file is read", pattern);
    return {};
  }
  return platform::ExpandPattern(pattern);
}

// Expands each value for this login. A variable that comes out empty is
// left out rather than sent empty ("TERM": "$TERM" with TERM unset), and a
// name that the exec's "NAME=value" form can't carry is left out too.
void ExpandEnvironment(std::map<std::string, std::string>* env) {
  for (auto it = env->begin(); it != env->end();) {
    const std::string& name = it->first;
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      helper::LogWarn()
          .Str("name", name)
          .Msg("Leaving out an environment variable whose name can't be passed");
      it = env->erase(it);
      continue;
    }
    it->second = ExpandEnv(it->second, LoginVariable);
    it = it->second.empty() ? env->erase(it) : std::next(it);
  }
}

}  // namespace

helper::Error DecodeMainConfig(std::string_view content, MainConfig* out) {
  return Decode(content, out);
}

helper::Error DecodeUserGroupConfig(std::string_view content, UserGroupConfig* out) {
  return Decode(content, out);
}

ojson MountJson(const Mount& m) {
  ojson out = ojson::object();
  auto text = [&out](const char* key, const std::string& v) {
    if (!v.empty()) out[key] = v;
  };
  text("Type", m.Type);
  text("Source", m.Source);
  text("Target", m.Target);
  if (m.ReadOnly) out["ReadOnly"] = true;
  text("Consistency", m.Consistency);
  if (m.BindOptions) {
    ojson o = ojson::object();
    if (!m.BindOptions->Propagation.empty()) o["Propagation"] = m.BindOptions->Propagation;
    if (m.BindOptions->NonRecursive) o["NonRecursive"] = true;
    out["BindOptions"] = std::move(o);
  }
  if (m.VolumeOptions) {
    ojson o = ojson::object();
    if (m.VolumeOptions->NoCopy) o["NoCopy"] = true;
    if (!m.VolumeOptions->Labels.empty()) o["Labels"] = StringMapJson(m.VolumeOptions->Labels);
    if (const auto& driver = m.VolumeOptions->DriverConfig) {
      ojson d = ojson::object();
      if (!driver->Name.empty()) d["Name"] = driver->Name;
      if (!driver->Options.empty()) d["Options"] = StringMapJson(driver->Options);
      o["DriverConfig"] = std::move(d);
    }
    out["VolumeOptions"] = std::move(o);
  }
  if (m.TmpfsOptions) {
    ojson o = ojson::object();
    if (m.TmpfsOptions->SizeBytes != 0) o["SizeBytes"] = m.TmpfsOptions->SizeBytes;
    if (m.TmpfsOptions->Mode != 0) o["Mode"] = m.TmpfsOptions->Mode;
    out["TmpfsOptions"] = std::move(o);
  }
  return out;
}

ojson ContainerJson(const Container& c) {
  ojson out = ojson::object();
  out["image"] = c.Image;
  out["prefix"] = c.Prefix;
  out["entrypoint"] = c.Entrypoint;
  out["shell"] = c.Shell;
  out["workdir"] = c.Workdir;
  if (c.Volumes) {
    ojson list = ojson::array();
    for (const Mount& m : *c.Volumes) list.push_back(MountJson(m));
    out["volumes"] = std::move(list);
  } else {
    out["volumes"] = nullptr;
  }
  out["hostConfig"] = c.HostConfig.is_object() ? ojson(c.HostConfig) : ojson(nullptr);
  out["env"] = c.Env ? StringMapJson(*c.Env) : ojson(nullptr);
  out["idleTimeout"] = c.IdleTimeout;
  out["detachedTimeout"] = c.DetachedTimeout;
  out["maxSessions"] = c.MaxSessions;
  if (c.Record) {
    out["record"] = ojson{{"dir", c.Record->Dir}, {"input", c.Record->Input}};
  } else {
    out["record"] = nullptr;
  }
  return out;
}

ojson MainConfigJson(const MainConfig& config) {
  ojson logging = ojson::object();
  logging["level"] = config.Logging.Level;
  logging["path"] = config.Logging.Path;
  ojson out = ojson::object();
  out["logging"] = std::move(logging);
  out["include"] = config.Include;
  out["container"] = ContainerJson(config.Container);
  // Present only when set, so that a main file without them reads as before.
  const Engine& e = config.Engine;
  if (!e.Host.empty() || !e.CertPath.empty() || !e.ApiVersion.empty()) {
    ojson engine = ojson::object();
    engine["host"] = e.Host;
    engine["certPath"] = e.CertPath;
    engine["apiVersion"] = e.ApiVersion;
    out["engine"] = std::move(engine);
  }
  if (!config.LockDir.empty()) out["lockDir"] = config.LockDir;
  return out;
}

ojson UserGroupConfigJson(const UserGroupConfig& config) {
  ojson match = ojson::object();
  match["type"] = config.Match.Type;
  match["name"] = config.Match.Name;
  ojson out = ojson::object();
  out["match"] = std::move(match);
  out["configPath"] = config.ConfigPath;
  out["container"] = ContainerJson(config.Container);
  return out;
}

UserGroupConfig getShellConfig(const std::string& pattern, const MainConfig& mainConfig,
                               const platform::User& currentUser, SelectionTrace* trace) {
  using Outcome = IncludeFileTrace::Outcome;
  // Notes what became of the file in hand; a login keeps no trace.
  auto note = [trace](const std::string& path, Outcome outcome, const helper::Error& err = {},
                      const UserGroupConfig* config = nullptr) {
    if (trace == nullptr) return;
    IncludeFileTrace& t = trace->files.emplace_back();
    t.path = path;
    t.outcome = outcome;
    t.error = err;
    if (config != nullptr) t.config = *config;
  };
  UserGroupConfig selected;
  bool matched = false;
  // The user's groups can't change during one selection, and asking the
  // database is the dearest step per file: asked once, at the first group file.
  std::optional<std::vector<std::string>> gids;

  // Whether the login user could have changed a file; asked at the first file.
  std::optional<Identity> who;

  bool refused = false;
  const std::vector<std::string> names = IncludeFiles(pattern, &refused);
  if (trace != nullptr) trace->relativePattern = refused;
  for (const std::string& name : names) {
    helper::LogInfo().Msgf("Reading config from %s", name);

    std::string content;
    struct stat st;
    if (helper::Error err = helper::ReadRegularFile(name, &content, &st)) {
      note(name, Outcome::kUnreadable, err);
      continue;
    }
    if (!who) who = IdentityOf(currentUser);
    if (helper::Error err = CheckUnchangeable(name, st, *who)) {
      helper::LogError()
          .Str("file", name)
          .Err(err)
          .Msgf("Include file %s is skipped: the login user can change it", name);
      note(name, Outcome::kChangeable, err);
      continue;
    }

    UserGroupConfig config;
    if (helper::Error err = DecodeUserGroupConfig(content, &config)) {
      helper::LogDebug().Err(err).Msg("");
      note(name, Outcome::kUndecodable, err);
      continue;
    }
    DebugJson(
        "config", [&] { return UserGroupConfigJson(config); }, "Config for %s", name);

    if (config.Match.Type == "group") {
      platform::Group group;
      if (helper::Error err = platform::LookupGroup(config.Match.Name, &group)) {
        helper::LogDebug().Err(err).Msg("");
        note(name, Outcome::kUnknownName, err, &config);
        continue;
      }
      DebugJson(
          "group", [&] { return GroupJson(group); }, "Read config for group %s", group.Name);
      if (!gids) {
        gids.emplace();
        // A list that can't be had is an empty one: no group file matches then.
        if (platform::GroupIds(currentUser, &*gids)) gids->clear();
      }
      const bool member = helper::InArray(group.Gid, *gids);
      note(name, member ? Outcome::kMatch : Outcome::kNoMatch, {}, &config);
      if (member) {
        helper::LogInfo().Msgf(
            "User %s is inside group %s. Assign to wanted config, but continue searching",
            currentUser.Username, group.Name);
        selected = std::move(config);
        selected.ConfigPath = name;
        matched = true;
      }
    } else if (config.Match.Type == "user") {
      platform::User user;
      if (helper::Error err = platform::LookupUser(config.Match.Name, &user)) {
        helper::LogDebug().Err(err).Msg("");
        note(name, Outcome::kUnknownName, err, &config);
        continue;
      }
      DebugJson(
          "user", [&] { return UserJson(user); }, "Read config for user %s", user.Username);
      note(name, user.Uid == currentUser.Uid ? Outcome::kMatch : Outcome::kNoMatch, {}, &config);
      if (user.Uid == currentUser.Uid) {
        helper::LogInfo().Msgf(
            "Matching config for user %s. Assign to wanted config, but continue searching",
            currentUser.Username);
        selected = std::move(config);
        selected.ConfigPath = name;
        matched = true;
      }
    } else {
      note(name, Outcome::kOtherType, {}, &config);
    }
  }

  Container& c = selected.Container;
  if (matched) {
    helper::LogInfo().Msgf(
        "Using config found in %s for user %s, missing field will use main config value",
        selected.ConfigPath, currentUser.Username);
    const Container& main = mainConfig.Container;
    for (auto [field, fallback] : {std::pair{&c.Image, &main.Image},
                                   {&c.Prefix, &main.Prefix},
                                   {&c.Entrypoint, &main.Entrypoint},
                                   {&c.Shell, &main.Shell},
                                   {&c.Workdir, &main.Workdir}}) {
      if (field->empty()) *field = *fallback;
    }
    // Lists are never merged: one with any element replaces the main list.
    if (!c.Volumes || c.Volumes->empty()) c.Volumes = main.Volumes;
    // Nor are objects: one with any member replaces the main one whole.
    if (!c.HostConfig.is_object() || c.HostConfig.empty()) c.HostConfig = main.HostConfig;
    if (!c.Env || c.Env->empty()) c.Env = main.Env;
    if (c.IdleTimeout.empty()) c.IdleTimeout = main.IdleTimeout;
    if (c.DetachedTimeout.empty()) c.DetachedTimeout = main.DetachedTimeout;
    if (c.MaxSessions == 0) c.MaxSessions = main.MaxSessions;
    if (!c.Record) c.Record = main.Record;
  } else {
    helper::LogInfo().Msgf("No additional config matched for user %s, so we use the main config",
                           currentUser.Username);
    selected.Match = UserGroupMatch{"user", currentUser.Username};
    selected.ConfigPath.clear();
    c = mainConfig.Container;
  }

  if (c.Volumes) {
    const bool confined = Confined();
    for (Mount& m : *c.Volumes) {
      m.Source = ExpandSetting(m.Source, confined, "mount source");
      m.Target = ExpandSetting(m.Target, confined, "mount target");
    }
  }
  if (c.Env) ExpandEnvironment(&*c.Env);
  return selected;
}

}  // namespace shell
