/*
 * Works out how many quota minutes a named user has left and charges new intervals against them.
 * The remaining-time methods refresh a cached configured time when its key is stale and subtract
 * the minutes used; the start methods take the next interval from the cached time and add it to
 * the minutes used. In both, -1 means that this source sets no quota and the caller should try the
 * next one, while 0 means the quota is spent. The state can be written to a stream and read back
 * as one record.
 */
#include "KxNameGroupSurfer.h"

#include <vector>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxIString.h"
#include "KxPolicyAgent.h"
#include "KxQuotaData.h"

using kstr::diag::LV_DEBUG;

namespace {

const char kNameGroupSurferInspectName[] = "FilteringService.Quota.NameGroupSurfer";

// Throws when the policy agent does not exist, since there is then no policy to ask.
bool MoreRestrictive() {
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (!agent) throw KxException("KxPolicyAgent::getData() data is NULL, startup/shutdown?");
  return agent->getData().GetUseMoreRestrictiveBlocking();
}

}  // namespace

// Registers the object's address for inspection; m_registered makes the destructor take it out
// again.
KxNameGroupSurfer::KxNameGroupSurfer(const KxUser& user, KxQuotaData& quotaData)
    : m_myUser(user), m_myQuotaData(&quotaData), m_logger("FilteringService.Quota"), m_registered(true) {
  kstr::diag::KxDiagManager::AddInspectable(kNameGroupSurferInspectName, this);
}

// The copy gets a logger of its own and is not registered, so its destructor leaves the registry
// alone.
KxNameGroupSurfer::KxNameGroupSurfer(const KxNameGroupSurfer& other)
    : KxPrintSelf(other),
      kstr::diag::KxInspectable(other),
      m_myUser(other.m_myUser),
      m_timeUsed(other.m_timeUsed),
      m_myQuotaData(other.m_myQuotaData),
      m_userConfigKey(other.m_userConfigKey),
      m_userConfigTime(other.m_userConfigTime),
      m_groupConfigKey(other.m_groupConfigKey),
      m_groupConfigTime(other.m_groupConfigTime),
      m_domainConfigKey(other.m_domainConfigKey),
      m_domainConfigTime(other.m_domainConfigTime),
      m_moreLeastRestrictive(other.m_moreLeastRestrictive),
      m_groupDefaultTimeVer(other.m_groupDefaultTimeVer),
      m_GroupDefaultTimeUsed(other.m_GroupDefaultTimeUsed),
      m_logger("FilteringService.Quota"),
      m_registered(false) {}

// m_logger and m_registered are left out on purpose: registration belongs to the address of the
// object, not to its value. Copying the flag could make the destructor remove an entry that was
// never added, or leave a dangling one behind.
KxNameGroupSurfer& KxNameGroupSurfer::operator=(const KxNameGroupSurfer& other) {
  m_myUser = other.m_myUser;
  m_timeUsed = other.m_timeUsed;
  m_myQuotaData = other.m_myQuotaData;
  m_userConfigKey = other.m_userConfigKey;
  m_userConfigTime = other.m_userConfigTime;
  m_groupConfigKey = other.m_groupConfigKey;
  m_groupConfigTime = other.m_groupConfigTime;
  m_domainConfigKey = other.m_domainConfigKey;
  m_domainConfigTime = other.m_domainConfigTime;
  m_moreLeastRestrictive = other.m_moreLeastRestrictive;
  m_groupDefaultTimeVer = other.m_groupDefaultTimeVer;
  m_GroupDefaultTimeUsed = other.m_GroupDefaultTimeUsed;
  return *this;
}

KxNameGroupSurfer::~KxNameGroupSurfer() {
  if (m_registered) kstr::diag::KxDiagManager::RemoveInspectable(kNameGroupSurferInspectName, this);
}

// Negative configured time passes through as -1. Otherwise overuse is cut off at 0: 30 configured
// and 20 used gives 10, while 30 configured and 45 used gives 0, not -15.
short KxNameGroupSurfer::Remaining(short configured, const char* text) {
  short answer = -1;
  if (configured >= 0) {
    const short left = static_cast<short>(configured - m_timeUsed);
    answer = left < 0 ? 0 : left;
  }
  DIAG_LOG(m_logger, LV_DEBUG, text << answer);
  return answer;
}

// Grants one interval, or what is left if that is less, and books it at once. With 30 configured,
// 25 used and an interval of 10, it returns 5 and m_timeUsed becomes 30; the next call returns 0.
short KxNameGroupSurfer::Charge(short configured) {
  if (configured < 0) return -1;
  const short interval = m_myQuotaData->getConfigIntervalTime();
  const short left = static_cast<short>(configured - m_timeUsed);
  if (left <= 0) return 0;
  const short slice = interval <= left ? interval : left;
  m_timeUsed = static_cast<short>(m_timeUsed + slice);
  return slice;
}

short KxNameGroupSurfer::getUserTimeRemaining() {
  if (m_myQuotaData->configDataHasChanged(m_userConfigKey))
    m_myQuotaData->getConfigQuotaTime(m_myUser, m_userConfigKey, m_userConfigTime);
  // A configured 0 stands for the default time. The replacement is stored in the cached field, so
  // startUserQuotaTime charges against the same figure.
  if (m_userConfigTime == 0) m_userConfigTime = m_myQuotaData->getConfigDefaultTime();
  return Remaining(m_userConfigTime, "KxNameGroupSurfer::getUserTimeRemaining: quota time remaining: ");
}

short KxNameGroupSurfer::getDomainTimeRemaining() {
  if (m_myQuotaData->configDataHasChanged(m_domainConfigKey)) {
    for (const KxWString& suffix : m_myUser.getDomains()) {
      KxDirectoryPath domain(m_myUser.getDSType(), m_myUser.getServerName(), suffix, KxWString());
      m_myQuotaData->getConfigQuotaTime(domain, m_domainConfigKey, m_domainConfigTime);
      // The first domain that gives a time wins. A 0 counts too, as it is turned into the default
      // time below.
      if (m_domainConfigTime >= 0) break;
    }
  }
  if (m_domainConfigTime == 0) m_domainConfigTime = m_myQuotaData->getConfigDefaultTime();
  return Remaining(m_domainConfigTime, "KxNameGroupSurfer::getDomainTimeRemaining: quota time remaining: ");
}

short KxNameGroupSurfer::getDefaultTimeRemaining() {
  const short d = m_myQuotaData->getConfigDefaultTime();
  // A default of 0 or less is reported as no quota at all, not as a quota that is used up.
  return Remaining(d <= 0 ? -1 : d, "KxNameGroupSurfer::getDefaultTimeRemaining: default quota time remaining: ");
}

short KxNameGroupSurfer::getGroupTimeRemaining() {
  bool combine = m_myQuotaData->configDataHasChanged(m_groupConfigKey);
  if (!combine) {
    // The configuration key alone does not show that the combined value is stale. It also depends
    // on the more-restrictive setting and, if a group fell back on it, on the default time.
    combine = MoreRestrictive() != m_moreLeastRestrictive ||
              (m_GroupDefaultTimeUsed && m_myQuotaData->DefaultTimeHasChanged(m_groupDefaultTimeVer));
  }
  if (combine) {
    std::vector<KxWString> groups;
    KxPolicyAgent* agent = KxPolicyAgent::itself();
    if (agent) agent->GetCachedUserGroups(m_myUser.getPath(), groups);
    // Without groups there is nothing to combine, so the result is -1 and the caller goes on to
    // its next source.
    if (groups.empty()) {
      m_GroupDefaultTimeUsed = false;
      m_groupConfigTime = -1;
    } else {
      bool foundConfiguredTime = false, foundGroupDefaultTimeUsed = false;
      short smallestTime = 0, largestTime = 0;
      bool first = true;
      // Finds the smallest and largest time over the groups. For 30, 0, -1 and 45 with a default
      // of 60, the 0 becomes 60 and the -1 is skipped, leaving 30 and 60: the user gets 30 under
      // more restrictive blocking and 60 otherwise.
      for (const KxWString& group : groups) {
        short t;
        m_myQuotaData->getConfigQuotaTime(group, m_groupConfigKey, t);
        if (first) {
          // first stays true here, so both bounds start from a group that has a time and not from
          // their initial 0.
          if (t == -1) continue;
          first = false;
          if (t == 0) {
            // The version goes with the default used here; DefaultTimeHasChanged is asked about it
            // on later calls.
            t = m_myQuotaData->getConfigDefaultTime(m_groupDefaultTimeVer);
            foundGroupDefaultTimeUsed = true;
          }
          if (t >= 0) {
            smallestTime = largestTime = t;
            foundConfiguredTime = true;
          }
          continue;
        }
        if (t < 0) continue;
        if (t == 0) {
          t = m_myQuotaData->getConfigDefaultTime(m_groupDefaultTimeVer);
          foundGroupDefaultTimeUsed = true;
        }
        if (smallestTime > t) {
          smallestTime = t;
        } else if (largestTime < t) {
          largestTime = t;
        }
        foundConfiguredTime = true;
      }
      m_GroupDefaultTimeUsed = foundGroupDefaultTimeUsed;
      if (!foundConfiguredTime) {
        m_groupConfigTime = -1;
      } else {
        // Kept beside the result, so that a later switch of the setting is noticed and the groups
        // are combined again.
        m_moreLeastRestrictive = MoreRestrictive();
        m_groupConfigTime = m_moreLeastRestrictive ? smallestTime : largestTime;
      }
    }
  }
  return Remaining(m_groupConfigTime, "KxNameGroupSurfer::getGroupTimeRemaining: quota time remaining: ");
}

// The four start methods draw on the one m_timeUsed, so minutes granted from one source count
// against the others as well.
short KxNameGroupSurfer::startUserQuotaTime() { return Charge(m_userConfigTime); }
short KxNameGroupSurfer::startGroupQuotaTime() { return Charge(m_groupConfigTime); }
short KxNameGroupSurfer::startDomainQuotaTime() { return Charge(m_domainConfigTime); }
short KxNameGroupSurfer::startDefaultQuotaTime() { return Charge(m_myQuotaData->getConfigDefaultTime()); }

// The fixed part is 23 bytes: 2 for the path length, 2 for the time used, three pairs of a 4-byte
// key and a 2-byte time, and 1 for the flag. Path characters take 4 bytes each, so a path of 10
// characters gives 63. The length field has 16 bits, and the caller has to keep longer paths out.
int KxNameGroupSurfer::save(KxBStream& out) {
  const KxWString& path = m_myUser.getPath();
  out << static_cast<std::uint16_t>(path.size());
  out.WriteWString(path);
  out << static_cast<std::int16_t>(m_timeUsed) << m_userConfigKey << static_cast<std::int16_t>(m_userConfigTime)
      << m_groupConfigKey << static_cast<std::int16_t>(m_groupConfigTime) << m_domainConfigKey
      << static_cast<std::int16_t>(m_domainConfigTime) << static_cast<unsigned char>(m_moreLeastRestrictive ? 1 : 0);
  return static_cast<int>(23 + 4 * path.size());
}

// dataLength is used just to tell whether anything is there; the record's real size comes from its
// own path length.
int KxNameGroupSurfer::load(KxBStream& in, int dataLength) {
  if (dataLength == 0) return 0;
  std::uint16_t n;
  in >> n;
  std::wstring path;
  in.ReadWString(path, n);
  // Types and order must mirror save exactly, as the record carries no field tags. The default
  // time's version is not stored: a newly built surfer has version 0 and m_GroupDefaultTimeUsed
  // true, so a group query checks the default again.
  std::int16_t timeUsed, userTime, groupTime, domainTime;
  std::uint32_t userKey, groupKey, domainKey;
  unsigned char flag;
  in >> timeUsed >> userKey >> userTime >> groupKey >> groupTime >> domainKey >> domainTime >> flag;
  m_myUser = KxUser(KxWString(path));
  m_timeUsed = timeUsed;
  m_userConfigKey = userKey;
  m_userConfigTime = userTime;
  m_groupConfigKey = groupKey;
  m_groupConfigTime = groupTime;
  m_domainConfigKey = domainKey;
  m_domainConfigTime = domainTime;
  m_moreLeastRestrictive = flag == 1;
  return 23 + 4 * n;
}

void KxNameGroupSurfer::PrintSelf(std::ostream& out, PrintSelfLevel level) {
  out << "  NameGroupSurfer\r\n";
  // The figures are printed at eDetails alone; other levels get the heading.
  if (level == eDetails) {
    std::string path;
    KxIString::WideToUTF8(m_myUser.getPath(), path);
    out << "    User: " << path << " time used: " << m_timeUsed << " minutes\r\n";
    out << "    Configured user quota time: " << m_userConfigTime << " User config key: " << m_userConfigKey << "\r\n";
    out << "    Configured group quota time: " << m_groupConfigTime << " Group config key:  " << m_groupConfigKey
        << "\r\n";
    out << "    Configured domain quota time: " << m_domainConfigTime << " Domain config key:  " << m_domainConfigKey
        << "\r\n";
    out << "    More restrictive currently in effect: " << (m_moreLeastRestrictive ? 1 : 0) << "\r\n";
    out << " Group Default Time version:  " << m_groupDefaultTimeVer << "\r\n";
  }
  out << "\r\n";
}

void KxNameGroupSurfer::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("timeUsed ", static_cast<int>(m_timeUsed));
  inspector.report("configUserQuotaTime ", static_cast<int>(m_userConfigTime));
  inspector.report("userConfigKey ", static_cast<unsigned>(m_userConfigKey));
  inspector.report("configGroupQuotaTime ", static_cast<int>(m_groupConfigTime));
  inspector.report("groupConfigKey ", static_cast<unsigned>(m_groupConfigKey));
  inspector.report("configDomainQuotaTime ", static_cast<int>(m_domainConfigTime));
  inspector.report("domainConfigKey ", static_cast<unsigned>(m_domainConfigKey));
  inspector.report("moreLeastRestrictive ", m_moreLeastRestrictive ? 1 : 0);
  inspector.report("defaultTimeVer ", static_cast<unsigned>(m_groupDefaultTimeVer));
}
