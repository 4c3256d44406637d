/*
 * Keeps the quota account of one workstation address. A remaining-time call refreshes the network
 * time from the configuration when its key has changed, and a start then charges a slice against
 * it. The network and the default quota draw on the same count of used minutes. save() and load()
 * carry the account through a fixed 24-byte record, and constructed entries register themselves
 * for inspection until destroyed.
 */
#include "KxWkStaNetWorkSurfer.h"

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxQuotaData.h"

using kstr::diag::LV_DEBUG;

namespace {
const char kWkStaNetWorkSurferInspectName[] = "FilteringService.Quota.WkStaNetWorkSurfer";
}

KxWkStaNetWorkSurfer::KxWkStaNetWorkSurfer(const KxInetAddress& address, KxQuotaData& config)
    : m_myIPAddr(address), m_myNetWorkConfig(&config), m_logger("FilteringService.Quota"), m_registered(true) {
  kstr::diag::KxDiagManager::AddInspectable(kWkStaNetWorkSurferInspectName, this);
}

// Delegates, so an entry built to be loaded is registered as well.
KxWkStaNetWorkSurfer::KxWkStaNetWorkSurfer(KxQuotaData& config) : KxWkStaNetWorkSurfer(KxInetAddress(), config) {}

// A copy starts unregistered, so its destructor leaves the original's registration alone.
KxWkStaNetWorkSurfer::KxWkStaNetWorkSurfer(const KxWkStaNetWorkSurfer& other)
    : KxPrintSelf(other),
      kstr::diag::KxInspectable(other),
      m_myIPAddr(other.m_myIPAddr),
      m_timeUsed(other.m_timeUsed),
      m_myNetWorkConfig(other.m_myNetWorkConfig),
      m_configKey(other.m_configKey),
      m_configTime(other.m_configTime),
      m_logger("FilteringService.Quota"),
      m_registered(false) {}

// m_registered is deliberately not copied: it tells whether this very object is registered. Taking
// over the other's value could leave a destroyed object registered.
KxWkStaNetWorkSurfer& KxWkStaNetWorkSurfer::operator=(const KxWkStaNetWorkSurfer& other) {
  m_myIPAddr = other.m_myIPAddr;
  m_timeUsed = other.m_timeUsed;
  m_myNetWorkConfig = other.m_myNetWorkConfig;
  m_configKey = other.m_configKey;
  m_configTime = other.m_configTime;
  return *this;
}

KxWkStaNetWorkSurfer::~KxWkStaNetWorkSurfer() {
  if (m_registered) kstr::diag::KxDiagManager::RemoveInspectable(kWkStaNetWorkSurferInspectName, this);
}

short KxWkStaNetWorkSurfer::getWkStaNetTimeRemaining() {
  // The key and the time are updated together, so an unchanged key means that the stored time is
  // current.
  if (m_myNetWorkConfig->configDataHasChanged(m_configKey))
    m_myNetWorkConfig->getConfigQuotaTime(m_myIPAddr, m_configKey, m_configTime);
  // -1 means no network quota. A spent or overdrawn one gives 0: 30 configured and 45 used is -15,
  // raised to 0.
  short answer = -1;
  if (m_configTime >= 0) {
    const short left = static_cast<short>(m_configTime - m_timeUsed);
    answer = left < 0 ? 0 : left;
  }
  DIAG_LOG(m_logger, LV_DEBUG, "KxWkStaNetWorkSurfer::getWkStaNetTimeRemaining: quota time remaining: " << answer);
  return answer;
}

short KxWkStaNetWorkSurfer::getDefaultTimeRemaining() {
  const short d = m_myNetWorkConfig->getConfigDefaultTime();
  short answer = -1;
  // Unlike a network time, a default of 0 counts as no quota. The default is read afresh each time
  // and not stored.
  if (d > 0) {
    const short left = static_cast<short>(d - m_timeUsed);
    answer = left < 0 ? 0 : left;
  }
  DIAG_LOG(m_logger, LV_DEBUG,
           "KxWkStaNetWorkSurfer::getDefaultTimeRemaining: default quota time remaining: " << answer);
  return answer;
}

short KxWkStaNetWorkSurfer::Charge(short configured) {
  if (configured < 0) return -1;
  const short interval = m_myNetWorkConfig->getConfigIntervalTime();
  const short left = static_cast<short>(configured - m_timeUsed);
  // Must come before the minimum: a negative rest would otherwise be charged and lower the time
  // used.
  if (left <= 0) return 0;
  // With 30 configured, 25 used and an interval of 15, 5 is charged.
  const short charge = interval <= left ? interval : left;
  m_timeUsed = static_cast<short>(m_timeUsed + charge);
  return charge;
}

// Uses the stored time without checking the key, so getWkStaNetTimeRemaining() has to run first;
// until then the time is -1 and nothing is charged.
short KxWkStaNetWorkSurfer::startWkStaNetQuotaTime() { return Charge(m_configTime); }

short KxWkStaNetWorkSurfer::startDefaultQuotaTime() { return Charge(m_myNetWorkConfig->getConfigDefaultTime()); }

int KxWkStaNetWorkSurfer::save(KxBStream& out) {
  std::uint32_t words[4];
  KxInetAddress v6;
  // An IPv4 address is widened to its IPv6 form, so each address fills four words. The port is not
  // saved.
  m_myIPAddr.GetV6Address(v6).GetIpAddress(words, 4, false);
  for (std::uint32_t w : words) out << w;
  // The casts fix the field widths: 16 + 2 + 4 + 2 = 24 bytes. load() must read in the same order.
  out << static_cast<std::int16_t>(m_timeUsed) << m_configKey << static_cast<std::int16_t>(m_configTime);
  return 24;
}

int KxWkStaNetWorkSurfer::load(KxBStream& in, unsigned long allowance) {
  if (allowance == 0) return 0;
  // The whole record goes into locals first, so a read that throws leaves the entry unchanged.
  std::uint32_t words[4];
  for (std::uint32_t& w : words) in >> w;
  std::int16_t timeUsed, configTime;
  std::uint32_t key;
  in >> timeUsed >> key >> configTime;
  // Sets port 0, since the record holds none.
  m_myIPAddr.Set(0, words, 4, false, true);
  m_timeUsed = timeUsed;
  m_configKey = key;
  m_configTime = configTime;
  return 24;
}

void KxWkStaNetWorkSurfer::PrintSelf(std::ostream& out, PrintSelfLevel level) {
  out << "  WkStaNetWorkSurfer\r\n";
  if (level == eDetails) {
    out << "    Addr: " << m_myIPAddr << " time used:" << m_timeUsed << " minutes\r\n";
    out << "    Configured network quota time: " << m_configTime << " WkSta/Net config key: " << m_configKey << "\r\n";
  }
  out << "\r\n";
}

void KxWkStaNetWorkSurfer::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("IPAddress", m_myIPAddr.ToString());
  inspector.report("timeUsed", static_cast<int>(m_timeUsed));
  inspector.report("configTime", static_cast<int>(m_configTime));
  inspector.report("configKey", static_cast<unsigned>(m_configKey));
}
