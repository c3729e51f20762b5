// The machinery under the configuration's decoders (config.h): a JSON tree
// that keeps every object member in input order, duplicates included, and
// the decoder that walks it into the records through one table of fields per
// record type. Internal to the decoding files: config_decoder.cpp (the tree
// and the value decoders), config_mount_fields.cpp, config_container_fields.cpp
// and config.cpp (the tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "helper/error.h"
#include "shell/config.h"

namespace shell::config_decoding {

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

// Parses content into a tree whose root is nodes[0].
helper::Error ParseTree(std::string_view content, std::vector<Node>* nodes);

// The kind of a value, as fault descriptions name it.
const char* KindOf(const Node& n);

// ---------------------------------------------------------------------------
// Decoding the tree into the records.

class Decoder;

// One field of a record: its key and how to decode a member's value into it.
template <typename Record>
struct Field {
  std::string_view key;
  void (*decode)(Decoder& decoder, size_t node, const std::string& path, Record* out);
};

// The fields of each record type: one table per type, built once (in
// config_mount_fields.cpp, config_container_fields.cpp and config.cpp).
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

  void String(size_t index, const std::string& path, std::string* out);

  void Bool(size_t index, const std::string& path, bool* out);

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

  void StringMap(size_t index, const std::string& path, std::map<std::string, std::string>* out);

  void OptionalStringMap(size_t index, const std::string& path,
                         std::optional<std::map<std::string, std::string>>* out);

  // An object handed on to the engine as written: its members are the
  // engine's to judge, so any JSON value passes, nested up to kMaxValueDepth.
  void PassedObject(size_t index, const std::string& path, nlohmann::json* out);

  void Volumes(size_t index, const std::string& path, std::optional<std::vector<Mount>>* out);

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
  bool AnyValue(size_t index, const std::string& path, int depth, nlohmann::json* out);
  bool AnyObject(const Node& n, const std::string& path, int depth, nlohmann::json* out);
  bool AnyArray(const Node& n, const std::string& path, int depth, nlohmann::json* out);

  static std::string Join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  // Keeps the first fault; decoding goes on but its result is discarded.
  void Fail(const std::string& path, const std::string& want, const std::string& have);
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

}  // namespace shell::config_decoding
