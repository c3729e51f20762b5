#include "shell/config.h"

#include <utility>
#include <vector>

#include "shell/config_decoder.h"

namespace shell {
namespace config_decoding {

// The field tables of the main file and of the include files.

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

}  // namespace config_decoding

namespace {

using config_decoding::Decoder;
using config_decoding::Node;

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
