#ifndef KXNAMEGROUPSURFER_H
#define KXNAMEGROUPSURFER_H

#include <cstdint>
#include <ostream>

#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxUser.h"

class KxBStream;
class KxQuotaData;

// Quota session of one named user: the minutes granted today, and the
// minutes configured for the user, the user's groups (combined), the user's
// domain and the default, each cached with the configuration key it was read
// at. Minute arithmetic is signed 16-bit.
//
// The remaining-time operations refresh a stale cached value; the start
// operations use the cached values as they stand. No lock of its own: the
// quota agent calls it under its user-table lock. The configuration is not
// owned. A constructed surfer registers for inspection; copies do not.
class KxNameGroupSurfer : public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxNameGroupSurfer(const KxUser& user, KxQuotaData& quotaData);
  KxNameGroupSurfer(const KxNameGroupSurfer& other);
  KxNameGroupSurfer& operator=(const KxNameGroupSurfer& other);
  ~KxNameGroupSurfer() override;

  short getUserTimeRemaining();
  // Throws what the policy agent throws when it has no policy set.
  short getGroupTimeRemaining();
  short getDomainTimeRemaining();
  short getDefaultTimeRemaining();
  short startUserQuotaTime();
  short startGroupQuotaTime();
  short startDomainQuotaTime();
  short startDefaultQuotaTime();

  void setTimeUsed(short minutes) { m_timeUsed = minutes; }
  short getTimeUsed() const { return m_timeUsed; }
  KxUser getUser() const { return m_myUser; }

  // The persistence record, 23 + 4n bytes for a path of n characters.
  int save(KxBStream& out);
  // 0 and nothing read when `dataLength` is 0; else the bytes read.
  int load(KxBStream& in, int dataLength);

  void PrintSelf(std::ostream& out, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  KxUser m_myUser;
  short m_timeUsed = 0;

 private:
  short Remaining(short configured, const char* text);
  short Charge(short configured);

  KxQuotaData* m_myQuotaData;
  std::uint32_t m_userConfigKey = 0;
  short m_userConfigTime = -1;
  std::uint32_t m_groupConfigKey = 0;
  short m_groupConfigTime = -1;
  std::uint32_t m_domainConfigKey = 0;
  short m_domainConfigTime = -1;
  bool m_moreLeastRestrictive = false;
  std::uint32_t m_groupDefaultTimeVer = 0;
  bool m_GroupDefaultTimeUsed = true;
  kstr::diag::KxLogger m_logger;
  bool m_registered;
};

#endif
