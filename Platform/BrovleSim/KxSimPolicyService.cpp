/*
 * Keeps configuration values in the "config" section of the shared store, a flat JSON object whose
 * member names are whole paths. An operation records its call first, then lets a scripted nonzero
 * code answer in its place, and only after that touches the section. Writers change a copy of the
 * section, put it back with SetSection and then call Changed, so callbacks run when the new value
 * can already be read.
 */
#include "KxSimPolicyService.h"

#include <vector>

KxSimPolicyService& KxSimPolicyService::Instance() {
  static KxSimPolicyService* s = new KxSimPolicyService();
  return *s;
}

KxErrorCode KxSimPolicyService::GetValue(const KxWString& path, KxWString& value) {
  Record("GetValue " + makeString(path));
  if (KxErrorCode c = Code("GetValue")) return c;
  Json::Value config = KxBrovleSimStore::Instance().Section("config");
  std::string key = makeString(path);
  // A missing or non-text entry leaves `value` as the caller passed it.
  if (!config.isObject() || !config.isMember(key) || !config[key].isString()) return KX_PS_NO_VALUE;
  value = makeWideString(config[key].asString());
  return 0;
}

KxErrorCode KxSimPolicyService::SetValue(const KxWString& path, const KxWString& value) {
  Record("SetValue " + makeString(path) + " " + makeString(value));
  if (KxErrorCode c = Code("SetValue")) return c;
  KxBrovleSimStore& store = KxBrovleSimStore::Instance();
  Json::Value config = store.Section("config");
  if (!config.isObject()) config = Json::Value(Json::objectValue);
  config[makeString(path)] = makeString(value);
  store.SetSection("config", config);
  Changed(path);
  return 0;
}

KxErrorCode KxSimPolicyService::DeleteValue(const KxWString& path) {
  Record("DeleteValue " + makeString(path));
  if (KxErrorCode c = Code("DeleteValue")) return c;
  KxBrovleSimStore& store = KxBrovleSimStore::Instance();
  Json::Value config = store.Section("config");
  if (!config.isObject() || !config.isMember(makeString(path))) return KX_PS_NO_VALUE;
  config.removeMember(makeString(path));
  store.SetSection("config", config);
  Changed(path);
  return 0;
}

KxErrorCode KxSimPolicyService::RemoveNode(const KxWString& path) {
  Record("RemoveNode " + makeString(path));
  if (KxErrorCode c = Code("RemoveNode")) return c;
  KxBrovleSimStore& store = KxBrovleSimStore::Instance();
  Json::Value config = store.Section("config");
  if (config.isObject()) {
    std::string node = makeString(path);
    for (const std::string& key : config.getMemberNames()) {
      // Removes the node and what lies below it, not its namesakes: "/a" takes "/a" and "/a/b" but
      // keeps "/ab". The size test comes before key[node.size()] is read.
      bool below = key == node || (key.compare(0, node.size(), node) == 0 && key.size() > node.size() &&
                                   (node.back() == '/' || key[node.size()] == '/'));
      if (below) config.removeMember(key);
    }
    store.SetSection("config", config);
  }
  // Runs even when nothing matched, unlike in DeleteValue, which returns early.
  Changed(path);
  return 0;
}

void KxSimPolicyService::Changed(const KxWString& path) {
  std::vector<KxWString> keys;
  {
    kstr::Lock<KxCriticalSection> lock(m_callbackLock);
    // Equal keys are adjacent in the map, so comparing with the last collected key is enough to
    // notify each key once. The prefix is plain text: a callback under "/a" also hears of "/ab".
    for (auto& e : m_callbacks)
      if (e.first != CONNECTION_CALLBACK && path.compare(0, e.first.size(), e.first) == 0 &&
          (keys.empty() || keys.back() != e.first))
        keys.push_back(e.first);
  }
  // Notifies after the lock is released, from the copied keys.
  for (auto& k : keys) Notify(k, nullptr);
}
