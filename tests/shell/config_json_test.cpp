#include "shell/config_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  full.VolumeOptions =
      VolumeOptions{true, {{"z", "1"}, {"a", "2"}}, DriverConfig{"d", {{"k", "v"}}}};
  full.TmpfsOptions = TmpfsOptions{1024, 01777};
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
  main.Container.Volumes = std::vector<Mount>{Mount{}};
  EXPECT_EQ(MainConfigJson(main).dump(),
            R"({"logging":{"level":-1,"path":""},"include":"","container":{"image":"",)"
            R"("prefix":"","entrypoint":"","shell":"","workdir":"","volumes":[{}],)"
            R"("hostConfig":null,"env":null,"idleTimeout":"","detachedTimeout":"",)"
            R"("maxSessions":0,"record":null}})");

  UserGroupConfig config;
  config.Match = {"user", "alice"};
  EXPECT_EQ(UserGroupConfigJson(config).dump(),
            R"({"match":{"type":"user","name":"alice"},"configPath":"","container":{"image":"",)"
            R"("prefix":"","entrypoint":"","shell":"","workdir":"","volumes":null,)"
            R"("hostConfig":null,"env":null,"idleTimeout":"","detachedTimeout":"",)"
            R"("maxSessions":0,"record":null}})");
}

}  // namespace
}  // namespace shell
