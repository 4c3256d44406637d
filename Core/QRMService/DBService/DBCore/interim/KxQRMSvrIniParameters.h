#ifndef KXQRMSVRINIPARAMETERS_H
#define KXQRMSVRINIPARAMETERS_H

#include <atomic>
#include <cstdint>

// The filtering service's ini settings that the database layer reads, with
// their defaults. Stand-in until the service frame reads the ini file: set
// the members directly (tests do). Plain statics, read when a file is
// mapped or an index build starts; change them only while no load runs.
struct KxQRMSvrIniParameters {
  // Block size of every database block cache.
  static std::uint32_t m_dbMemoryManagerBlockSize;
  // Memory limits of the block caches, in bytes.
  static std::uint32_t m_dbIpIndexMaxMemUsage;
  static std::uint32_t m_dbHostIndexMaxMemUsage;
  static std::uint32_t m_dbSiteIndexMaxMemUsage;
  static std::uint32_t m_dbUpperMemoryThreshold;
  // Run-buffer memory of an index build, in bytes.
  static std::uint32_t m_dbLoadMaxMemUsage;
  static std::uint32_t m_dbLoadMaxMemUsageIPRange;
  static std::uint32_t m_dbLoadMaxMemUsageIPv6;
  static bool m_supplementalIpLookup;
  // The product language as a KxLanguages::Type number.
  static std::atomic<int> m_kestrionLanguage;

  // Puts every member back to its default.
  static void ResetDefaults();
};

#endif
