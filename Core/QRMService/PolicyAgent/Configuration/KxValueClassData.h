#ifndef KXVALUECLASSDATA_H
#define KXVALUECLASSDATA_H

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxSnapshot.h"

typedef std::uint16_t KX_CATEGORY_NUMBER;

// Which categories belong to which risk class, read from the policy broker
// (the links in force for the super-administrator role). Loads when built
// and again when roles change (type 52); a failed load keeps what was there.
// Inspection "FilteringService.Policies.ValueClasses".
//
// Threading: the set is immutable once published (a KxSnapshot) and replaced
// whole by a load: IsInRiskClass takes no lock and writes nothing another
// reader reads, and sees the old or the new set whole. Loads and
// SetForTests may run beside readers.
class KxValueClassData : public kstr::diag::KxInspectable {
 public:
  enum RiskClassType_t {
    NETWORK_BANDWIDTH_LOSS = 1,
    LEGAL_LIABILITY = 2,
    PRODUCTIVITY_LOSS = 3,
    SECURITY_RISK = 4,
    BUSINESS_USAGE = 5,
  };
  typedef std::pair<std::int32_t, KX_CATEGORY_NUMBER> valueClassKey_t;  // (risk class, category)
  typedef std::set<valueClassKey_t> valueClassSet_t;

  KxValueClassData();
  ~KxValueClassData() override;
  KxValueClassData(const KxValueClassData&) = delete;
  KxValueClassData& operator=(const KxValueClassData&) = delete;

  // Reads the set again; broker errors are logged and handed to the broker
  // agent.
  void loadValueClassData();
  bool IsInRiskClass(RiskClassType_t type, KX_CATEGORY_NUMBER catId) const;
  bool IsSecurityRisk(KX_CATEGORY_NUMBER catId) const { return IsInRiskClass(SECURITY_RISK, catId); }

  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests: the (risk class, category) links in force.
  void SetForTests(const valueClassSet_t& links) { m_valueClassSet.Publish(std::make_shared<const valueClassSet_t>(links)); }

 private:
  KxSnapshot<valueClassSet_t> m_valueClassSet;
  kstr::diag::KxLogger m_logger;
};

#endif
