// The field tables of the container settings and their record settings,
// shared by the main file and the include files.
#include "shell/config_decoder.h"

namespace shell::config_decoding {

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

}  // namespace shell::config_decoding
