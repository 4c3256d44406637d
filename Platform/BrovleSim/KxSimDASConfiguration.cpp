/*
 * Builds a DAS configuration from the store's "das" section and keeps the status records written
 * back. A read is recorded first, then a scripted code may end it, and only then is the store
 * consulted. Values of the wrong type or out of range take a default instead of failing the call.
 * Status records sit in a vector with its own mutex, which StatusWrites copies and Reset clears.
 */
#include "KxSimDASConfiguration.h"

#include "KxSimConfigServices.h"

namespace {

// The range check comes before the callers' narrowing casts, so those cannot truncate: with max
// 0xFF, a stored 256 gives the fallback and not 0.
unsigned UInt(const Json::Value& v, const char* key, unsigned fallback, unsigned max) {
  const Json::Value& x = v[key];
  return x.isUInt() && x.asUInt() <= max ? x.asUInt() : fallback;
}

KxWString JsonText(const Json::Value& v, const char* key) {
  return v[key].isString() ? makeWideString(v[key].asString()) : KxWString();
}

DASFilterList_wt Filters(const Json::Value& list) {
  DASFilterList_wt out;
  if (!list.isArray()) return out;
  for (const Json::Value& f : list) {
    DASFilter_wt filter;
    // Only 0 and 1 pass the check; a stored 2 becomes type 0 before the cast to the enum.
    filter.type = static_cast<DASFilterType>(UInt(f, "type", 0, 1));
    filter.pattern = JsonText(f, "pattern");
    filter.replace = JsonText(f, "replace");
    out.push_back(filter);
  }
  return out;
}

}  // namespace

KxSimDASConfiguration& KxSimDASConfiguration::Instance() {
  // Never freed here, so the object stays valid for code that runs during static destruction.
  static KxSimDASConfiguration* s = new KxSimDASConfiguration();
  return *s;
}

KxErrorCode KxSimDASConfiguration::GetDASConfig(DASConfig_wt& config) {
  Record("GetDASConfig");
  if (KxErrorCode c = Code("GetDASConfig")) return c;
  const Json::Value s = KxBrovleSimStore::Instance().Section("das");
  if (!s.isObject()) return KX_SIM_NOT_FOUND;
  // Starts from a fresh record, so forests from the caller's earlier config do not survive the
  // assignment at the end.
  DASConfig_wt out;
  out.days = static_cast<std::uint8_t>(UInt(s, "days", 0, 0xFF));
  out.startHour = static_cast<std::uint8_t>(UInt(s, "startHour", 0, 0xFF));
  out.endHour = static_cast<std::uint8_t>(UInt(s, "endHour", 0, 0xFF));
  out.diagPort = static_cast<std::uint16_t>(UInt(s, "diagPort", 0, 0xFFFF));
  out.syncServicePort = static_cast<std::uint16_t>(UInt(s, "syncServicePort", 0, 0xFFFF));
  out.syncServiceAddress = JsonText(s, "syncServiceAddress");
  if (s["forests"].isArray()) {
    for (const Json::Value& f : s["forests"]) {
      DASDirectoryForest_wt forest;
      forest.hostname = JsonText(f, "hostname");
      if (f["contexts"].isArray()) {
        for (const Json::Value& c : f["contexts"]) {
          DASDirectoryForestContext_wt context;
          context.context = JsonText(c, "context");
          // 2 is both the default and the largest value accepted, so a stored 3 reads as 2.
          context.userScope = static_cast<DASScopeType>(UInt(c, "userScope", 2, 2));
          context.groupScope = static_cast<DASScopeType>(UInt(c, "groupScope", 2, 2));
          context.exclude = static_cast<std::uint8_t>(UInt(c, "exclude", 0, 0xFF));
          // The maximum admits every 32-bit value, so 1 replaces just a missing or mistyped level.
          context.level = UInt(c, "level", 1, 0xFFFFFFFF);
          context.includeGroupUsers = static_cast<std::uint8_t>(UInt(c, "includeGroupUsers", 1, 0xFF));
          context.useCustomFilters = static_cast<std::uint8_t>(UInt(c, "useCustomFilters", 0, 0xFF));
          context.userFilter = JsonText(c, "userFilter");
          context.groupFilter = JsonText(c, "groupFilter");
          forest.contexts.push_back(context);
        }
      }
      forest.groupFilters = Filters(f["groupFilters"]);
      forest.userFilters = Filters(f["userFilters"]);
      out.forests.push_back(forest);
    }
  }
  config = out;
  return 0;
}

KxErrorCode KxSimDASConfiguration::SetDASStatus(const DASStatus_wt& status) {
  Record("SetDASStatus");
  {
    std::lock_guard<std::mutex> g(m_statusMutex);
    m_statusWrites.push_back(status);
  }
  // The status is already stored at this point, so a write answered with a scripted error still
  // shows up in StatusWrites.
  return Code("SetDASStatus");
}

std::vector<DASStatus_wt> KxSimDASConfiguration::StatusWrites() {
  std::lock_guard<std::mutex> g(m_statusMutex);
  return m_statusWrites;
}

void KxSimDASConfiguration::Reset() {
  KxSimService<KxDASConfigurationBase>::Reset();
  std::lock_guard<std::mutex> g(m_statusMutex);
  m_statusWrites.clear();
}
