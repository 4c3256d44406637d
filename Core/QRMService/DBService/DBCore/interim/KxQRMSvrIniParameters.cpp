/*
 * Defines the settings with their start values, and a reset that assigns the same values again.
 */
#include "KxQRMSvrIniParameters.h"

// Each default stands twice, here and in ResetDefaults, so change both together.
std::uint32_t KxQRMSvrIniParameters::m_dbMemoryManagerBlockSize = 512;
// Byte limits are whole mebibytes: 52428800 is 50 * 1048576.
std::uint32_t KxQRMSvrIniParameters::m_dbIpIndexMaxMemUsage = 52428800;
std::uint32_t KxQRMSvrIniParameters::m_dbHostIndexMaxMemUsage = 52428800;
std::uint32_t KxQRMSvrIniParameters::m_dbSiteIndexMaxMemUsage = 20971520;
std::uint32_t KxQRMSvrIniParameters::m_dbUpperMemoryThreshold = 104857600;
std::uint32_t KxQRMSvrIniParameters::m_dbLoadMaxMemUsage = 52428800;
std::uint32_t KxQRMSvrIniParameters::m_dbLoadMaxMemUsageIPRange = 5242880;
std::uint32_t KxQRMSvrIniParameters::m_dbLoadMaxMemUsageIPv6 = 5242880;
bool KxQRMSvrIniParameters::m_supplementalIpLookup = false;
std::atomic<int> KxQRMSvrIniParameters::m_kestrionLanguage{0};

// Only the language is atomic; the other members are plain writes, so no other thread may read
// them meanwhile.
void KxQRMSvrIniParameters::ResetDefaults() {
  m_dbMemoryManagerBlockSize = 512;
  m_dbIpIndexMaxMemUsage = 52428800;
  m_dbHostIndexMaxMemUsage = 52428800;
  m_dbSiteIndexMaxMemUsage = 20971520;
  m_dbUpperMemoryThreshold = 104857600;
  m_dbLoadMaxMemUsage = 52428800;
  m_dbLoadMaxMemUsageIPRange = 5242880;
  m_dbLoadMaxMemUsageIPv6 = 5242880;
  m_supplementalIpLookup = false;
  m_kestrionLanguage = 0;
}
