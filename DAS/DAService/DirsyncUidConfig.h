#ifndef DIRSYNCUIDCONFIG_H
#define DIRSYNCUIDCONFIG_H

#include <memory>

#include "KxDASConfig.h"
#include "KxDASIniParams.h"
#include "TempCwd.h"

namespace kxtest {

// Writes a UID-mode "das.ini" (the `das` entries, then SupportUIDService=1;
// the first entry of a key counts) and an empty forest file, reads them into
// a fresh parameter set and loads `config` from it (tests).
inline void WriteUidConfig(const IniEntries& das, const IniEntries& uid, const IniEntries& ldap,
                           std::unique_ptr<KxDASIniParams>& params, KxDASConfig& config) {
  IniEntries entries = das;
  entries.emplace_back("SupportUIDService", "1");
  WriteIni("das.ini", {{"DAS", entries}, {"UIDService", uid}, {"LDAP", ldap}});
  WriteFile("das.json", R"({"ldap_forest": []})");
  params = std::make_unique<KxDASIniParams>();
  params->ReadFileFromDisk("das.ini");
  config.SetIniParams(params.get());
  config.UpdateConfiguration(false);
}

}  // namespace kxtest

#endif
