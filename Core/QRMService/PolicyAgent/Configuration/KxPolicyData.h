#ifndef KXPOLICYDATA_H
#define KXPOLICYDATA_H

#include <cstdint>
#include <deque>
#include <utility>

#include "CloudAppPolicy.h"
#include "KxCriticalSection.h"
#include "KxPolicy.h"
#include "KxPolicyRecords.h"
#include "KxProtocolPolicy.h"
#include "KxSmartPointer.h"
#include "KxWString.h"

class KxPolicySetData;

typedef std::uint32_t KX_ROLE_ID;

// One named policy of one role: its periods over the week, each naming the
// category set (or yes list), protocol set and cloud-application set that
// apply. The live policy set makes one per policy record at each load.
// Load, AddPeriod, copying and the accessors take no lock: they run while
// the set is being loaded, before the object is shared. The three builders
// may run on any thread: each builds its week object once (under m_lock,
// taken inside whatever lock of the set the caller holds) and then returns
// the same object for the life of this KxPolicyData.
class KxPolicyData {
 public:
  struct period_t {
    std::uint8_t days = 0;  // bit d: day d, Sunday 0
    std::uint64_t startTime = 0;  // seconds since midnight, included
    std::uint64_t endTime = 0;    // excluded
    static std::uint64_t ReadTime(const TimeStruct_t& t) {
      return static_cast<std::uint64_t>(t.hour) * 3600 + static_cast<std::uint64_t>(t.minute) * 60;
    }
    bool operator==(const period_t&) const = default;
  };
  struct AppHttpProto_t {
    AppHttpProto_t(const KxWString& cloudAppSetName, const KxWString& categorySetName,
                   const KxWString& protocolSetName)
        : m_cloudAppSetName(cloudAppSetName), m_categorySetName(categorySetName), m_protocolSetName(protocolSetName) {}
    KxWString m_cloudAppSetName;
    KxWString m_categorySetName;
    KxWString m_protocolSetName;
    bool operator==(const AppHttpProto_t&) const = default;
  };
  typedef std::deque<std::pair<period_t, AppHttpProto_t> > periodSet_t;

  explicit KxPolicyData(KX_ROLE_ID roleId);
  // Copies name, periods, role and the built objects (shared); each object
  // keeps its own lock.
  KxPolicyData(const KxPolicyData& other);
  KxPolicyData& operator=(const KxPolicyData& other);
  virtual ~KxPolicyData() = default;

  // Sets the name and appends the record's periods (never clears).
  virtual void Load(const Policy_t& policy);
  // Appends one period; times in seconds since midnight; any values.
  void AddPeriod(unsigned long startTime, unsigned long endTime, unsigned char days,
                 const KxWString& cloudAppStratName, const KxWString& httpStratName, const KxWString& protoStratName);
  periodSet_t GetPeriods() const { return m_periods; }

  // The policy's week objects, built from the periods on the first call
  // from the sets of `data` (the caller holds its read lock): each period
  // with a set of that kind known to `data` places it into every quarter
  // hour from its start (included) to its end (excluded) on each of its
  // days; a later period wins a shared slot; other slots stay empty. The web
  // and cloud-application objects are named after the policy, the protocol
  // policy is not. A builder that throws leaves nothing cached.
  KxSmartPointer<KxPolicy, DefaultReaper<KxPolicy> > CreatePolicy(const KxPolicySetData& data);
  KxSmartPointer<KxProtocolPolicy, DefaultReaper<KxProtocolPolicy> > CreateProtocolPolicy(const KxPolicySetData& data);
  KxSmartPointer<CloudAppPolicy, DefaultReaper<CloudAppPolicy> > CreateCloudAppPolicy(const KxPolicySetData& data);
  const KxWString& GetName() const { return m_name; }
  KX_ROLE_ID GetRoleId() const { return m_roleId; }

 private:
  template <class Object, class Lookup, class Store, class Finish>
  KxSmartPointer<Object, DefaultReaper<Object> > Build(KxSmartPointer<Object, DefaultReaper<Object> >& cached,
                                                       KxWString AppHttpProto_t::*name, Lookup lookup, Store store,
                                                       Finish finish);

  KxWString m_name;
  periodSet_t m_periods;
  KxSmartPointer<KxPolicy, DefaultReaper<KxPolicy> > m_policy;
  KxSmartPointer<KxProtocolPolicy, DefaultReaper<KxProtocolPolicy> > m_protocolPolicy;
  KxSmartPointer<CloudAppPolicy, DefaultReaper<CloudAppPolicy> > m_cloudAppPolicy;
  mutable KxCriticalSection m_lock;
  KX_ROLE_ID m_roleId;
};

#endif
