// The field tables of the mount records: a mount and its bind, volume and
// tmpfs options, as the engine's Mount object names them.
#include "shell/config_decoder.h"

namespace shell::config_decoding {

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

}  // namespace shell::config_decoding
