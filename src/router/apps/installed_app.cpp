// SPDX-License-Identifier: Apache-2.0
#include "router/apps/installed_app.hpp"

namespace pb {

// Converts an app's record to and from the JSON object it is stored as, and picks the architecture
// to use for it. PrimaryArch takes the first listed architecture, or amd64 when the list is empty.
// toJson leaves out some fields at their empty value, and installedAppFromJson starts from a
// default record and reads the same keys back.
std::string InstalledApp::PrimaryArch() const {
  return Architectures.empty() ? "amd64" : Architectures.front();
}

// Keys are added in the order they should appear. A key renamed here must be renamed in
// installedAppFromJson too, or the field is lost on reload.
json::Ordered toJson(const InstalledApp& app) {
  json::Ordered o;
  o["id"] = app.ID;
  o["name"] = app.Name;
  o["version"] = app.Version;
  if (!app.Architectures.empty()) o["architectures"] = app.Architectures;
  // A record that never had a time shows the zero instant, as stored files expect.
  o["installed_at"] =
      app.InstalledAt ? timetext::localNano(*app.InstalledAt) : "0001-01-01T00:00:00Z";
  o["enabled"] = app.Enabled;
  o["state"] = app.State;
  // Zero stands for no port and leaves the key out: Port 8080 with PagePort 0 gives "port": 8080
  // and no "page_port".
  if (app.Port != 0) o["port"] = app.Port;
  if (app.PagePort != 0) o["page_port"] = app.PagePort;
  o["uid"] = app.UID;
  o["host_num"] = app.HostNum;
  o["ip"] = app.IP;
  // Unlike unmet_permissions, this key is written for an empty list as well.
  o["final_permissions"] = json::listOrNull(app.FinalPerms);
  if (!app.UnmetPerms.empty()) o["unmet_permissions"] = app.UnmetPerms;
  o["manifest_signature_status"] = app.ManifestSignatureStatus;
  if (!app.ManifestSignatureError.empty()) {
    o["manifest_signature_error"] = app.ManifestSignatureError;
  }
  o["has_host_claim"] = app.HasHostClaim;
  // False is expressed by leaving the key out, whereas enabled and has_host_claim are written with
  // either value.
  if (app.NativeLayout) o["native_layout"] = true;
  o["runtime_mode"] = app.RuntimeMode;
  if (app.L2Confirmed) o["l2_confirmed"] = true;
  if (!app.GWID.empty()) o["gwid"] = app.GWID;
  return o;
}

InstalledApp installedAppFromJson(const json::Map& object) {
  InstalledApp app;
  json::read(object, "id", app.ID);
  json::read(object, "name", app.Name);
  json::read(object, "version", app.Version);
  json::read(object, "architectures", app.Architectures);
  // Read as text first, because InstalledAt holds an optional time that has to be parsed from it.
  std::string installedAt;
  json::read(object, "installed_at", installedAt);
  app.InstalledAt = timetext::parseRfc3339(installedAt);
  json::read(object, "enabled", app.Enabled);
  json::read(object, "state", app.State);
  json::read(object, "port", app.Port);
  json::read(object, "page_port", app.PagePort);
  json::read(object, "uid", app.UID);
  json::read(object, "host_num", app.HostNum);
  json::read(object, "ip", app.IP);
  json::read(object, "final_permissions", app.FinalPerms);
  json::read(object, "unmet_permissions", app.UnmetPerms);
  json::read(object, "manifest_signature_status", app.ManifestSignatureStatus);
  json::read(object, "manifest_signature_error", app.ManifestSignatureError);
  json::read(object, "has_host_claim", app.HasHostClaim);
  json::read(object, "native_layout", app.NativeLayout);
  json::read(object, "runtime_mode", app.RuntimeMode);
  json::read(object, "l2_confirmed", app.L2Confirmed);
  json::read(object, "gwid", app.GWID);
  return app;
}

}  // namespace pb
