#include "shell/config_json.h"

#include <utility>

namespace shell {
namespace {

using ojson = nlohmann::ordered_json;

ojson StringMapJson(const std::map<std::string, std::string>& map) {
  ojson out = ojson::object();
  for (const auto& [key, value] : map) out[key] = value;  // std::map iterates in byte order
  return out;
}

}  // namespace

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
    out["record"] = ojson{{"dir", c.Record->Dir},
                          {"input", c.Record->Input},
                          {"commands", c.Record->Commands},
                          {"required", c.Record->Required}};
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

}  // namespace shell
