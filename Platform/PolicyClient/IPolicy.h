#ifndef KSTR_POLICYBROKER_MXE_IPOLICY_H
#define KSTR_POLICYBROKER_MXE_IPOLICY_H

#include <cstdint>

#include "Collection.h"
#include "INamedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;

// What a period filters web requests with: a category set or a yes list
// (IObject::As tells which; the persistent type number too).
class ITargetCriterion : public INamedObject {};
// What a period filters other protocols with: a protocol set.
class ITrafficCriterion : public INamedObject {};
// What a period filters cloud applications with: a cloud-application set.
class ICasbCriterion : public INamedObject {};

// Days of the week, bit d for day d (Sunday 0 to Saturday 6).
class WeekDaysSet {
 public:
  WeekDaysSet() {}
  explicit WeekDaysSet(std::uint32_t days) : m_days(days) {}
  std::uint32_t GetDays() const { return m_days; }

 private:
  std::uint32_t m_days = 0;
};

// A time of day span, in seconds since midnight.
class TimePeriod {
 public:
  TimePeriod() {}
  TimePeriod(std::uint32_t start, std::uint32_t end) : m_start(start), m_end(end) {}
  std::uint32_t GetStartTime() const { return m_start; }
  std::uint32_t GetEndTime() const { return m_end; }

 private:
  std::uint32_t m_start = 0;
  std::uint32_t m_end = 0;
};

// One period of a policy. Each criterion may be null (none set, or its
// object is gone).
class IPolicyPeriod : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kPolicyPeriodType;
  virtual refcnt_ptr<ITargetCriterion> GetTargetCriterion() const = 0;
  virtual refcnt_ptr<ITrafficCriterion> GetTrafficCriterion() const = 0;
  virtual refcnt_ptr<ICasbCriterion> GetCasbCriterion() const = 0;
  virtual WeekDaysSet GetWeekDays() const = 0;
  virtual TimePeriod GetTimePeriod() const = 0;
};

// A policy of a role: a list of periods, in creation order.
class IPolicy : public INamedObject {
 public:
  static constexpr std::uint16_t kTypeID = kPolicyType;
  // True for the role's default policy.
  virtual bool IsDefault() const = 0;
  virtual CollectionPtr<IPolicyPeriod> GetPeriods() const = 0;
};

// A new policy of `role`.
refcnt_ptr<IPolicy> AddPolicy(IRole& role, const std::string& name, bool isDefault = false);
// A new period of `policy`; any criterion may be null.
refcnt_ptr<IPolicyPeriod> AddPolicyPeriod(IPolicy& policy, const ITargetCriterion* target,
                                          const ITrafficCriterion* traffic, const ICasbCriterion* casb,
                                          WeekDaysSet days, TimePeriod time);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
