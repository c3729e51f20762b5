/*
 * Encodes hand-built records to JSON and compares the text, so key order counts as well as
 * content. A mount drops its empty keys, while the main and user or group records are compared
 * with texts that testsupport builds from the changed keys alone.
 */
#include "shell/config_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/decoded_config.h"

namespace shell {
namespace {

TEST(Encoding, MountLeavesOutEmptyKeys) {
  struct Case {
    Mount mount;
    const char* want;
  };
  Mount full;
  full.Type = "bind";
  full.Source = "/s";
  full.Target = "/t";
  full.ReadOnly = true;
  full.Consistency = "delegated";
  full.BindOptions = BindOptions{"rshared", true};
  // Labels go in as z, a and come out sorted as a, z.
  full.VolumeOptions =
      VolumeOptions{true, {{"z", "1"}, {"a", "2"}}, DriverConfig{"d", {{"k", "v"}}}};
  // Octal 01777 is 1023 in the decimal JSON.
  full.TmpfsOptions = TmpfsOptions{1024, 01777};
  // Options that are present but empty still show as {}, unlike absent ones; inside them a false
  // NoCopy and empty Labels are left out.
  Mount empty_options;
  empty_options.BindOptions = BindOptions{};
  empty_options.VolumeOptions = VolumeOptions{false, {}, DriverConfig{}};
  empty_options.TmpfsOptions = TmpfsOptions{};
  const Case cases[] = {
      {Mount{}, "{}"},
      {full,
       R"({"Type":"bind","Source":"/s","Target":"/t","ReadOnly":true,"Consistency":"delegated","BindOptions":{"Propagation":"rshared","NonRecursive":true},"VolumeOptions":{"NoCopy":true,"Labels":{"a":"2","z":"1"},"DriverConfig":{"Name":"d","Options":{"k":"v"}}},"TmpfsOptions":{"SizeBytes":1024,"Mode":1023}})"},
      {empty_options,
       R"({"BindOptions":{},"VolumeOptions":{"DriverConfig":{}},"TmpfsOptions":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MountJson(c.mount).dump(), c.want);
}

TEST(Encoding, RecordsKeepEveryKeyInFieldOrder) {
  MainConfig main;
  main.Logging.Level = -1;
  // A mount inside the main record follows the mount rule: it shows as {}.
  main.Container.Volumes = std::vector<Mount>{Mount{}};
  EXPECT_EQ(
      MainConfigJson(main).dump(),
      testsupport::DecodedMainConfig(R"({"logging":{"level":-1},"container":{"volumes":[{}]}})"));

  UserGroupConfig config;
  config.Match = {"user", "alice"};
  EXPECT_EQ(UserGroupConfigJson(config).dump(),
            testsupport::DecodedUserGroupConfig(R"({"match":{"type":"user","name":"alice"}})"));
}

}  // namespace
}  // namespace shell
