#ifndef KXBROVLESIMSTORE_H
#define KXBROVLESIMSTORE_H

#include <json/value.h>

#include <mutex>
#include <string>

#include "KxSnapshot.h"

// The simulated policy server's data, read from one JSON file: the path in
// KX_BROVLE_SIM, else "./policyserver.json", on first use. A missing file
// gives an empty store; an unreadable one is logged and gives an empty
// store. Sections (all optional):
//   "config":      { "<path>": "<text>" }           policy-service values
//   "systemwide":  { "i18nLocale": "en_US", "kestrionLanguage": "en" }
//   "servers":     [ { "kind", "name", "uid", "ip": "a.b.c.d", "state" } ]
//   "applications":{ "<app name>": "<uid>" }
//   "qrmInfo":     { "<uid>": { "version", "os", "osCode", "platform", "timeLocale" } }
//   "arbiter":     { "brokers": [ { "host", "port", "priority" } ],
//                    "connection": { "host", "port", "username", "password" (stored form),
//                                    "language", "country", "waitTime", "retryTime" } }
//   "directory":   { "groups": { "<user path>": [ "<group path>" ] },
//                    "qualified": { "<user>": "<qualified name>" } }
//   "codes":       { "<Service>.<Operation>": <result code> }
//   "embeddedUrl": { "enabled": true, "disabledRules": [ <rule id> ] }
//   "daltClients": { "allowed": [ "a.b.c.d" ] }        integration partners
//   "logging", "mux", "usageMonitor"                 log destinations (KxSimLogDestinations.h)
// Thread-safe; values are handed out as copies. Code reads a snapshot of
// the "codes" section without a lock (every simulated call asks it); the
// writers publish a new one after each change.
class KxBrovleSimStore {
 public:
  static KxBrovleSimStore& Instance();

  Json::Value Section(const std::string& name);
  void SetSection(const std::string& name, const Json::Value& value);
  // Scripted result of an operation ("KxServerManager.StartServer"); 0 when none.
  uint32_t Code(const std::string& operation);
  void SetCode(const std::string& operation, uint32_t code);

  // Replaces everything with the file's or the text's content; false (and an
  // empty store) when it cannot be read or parsed.
  bool LoadFile(const std::string& path);
  bool LoadText(const std::string& json);
  // Reads the configured file again.
  void Reset();

 private:
  KxBrovleSimStore();
  void Loaded();  // pushes the system-wide values to their cache
  // Publishes m_root's "codes"; m_mutex held.
  void PublishCodes();

  std::mutex m_mutex;
  Json::Value m_root;
  KxSnapshot<Json::Value> m_codes;
};

#endif
