#ifndef KXPROTOCOLLOOKUP_H
#define KXPROTOCOLLOOKUP_H

#include "KxBasicTypes.h"
#include "KxInetAddress.h"
#include "KxPrintSelf.h"
#include "KxProtocolCache.h"
#include "KxProtocolResult.h"
#include "KxSmartProxy.h"
#include "KxTimePeriod.h"
#include "KxTransIdServiceBase.h"
#include "KxUser.h"

class KxDALTConnection;
class KxPolicySetData;
class KxTimer;

// Decides protocol requests (non-HTTP, tunnelled, and FTP, HTTPS and Gopher
// requests): completes the user from the source address when none was
// sent, takes the user's combined protocol policy from its cache and lets
// it decide for the current quarter hour; a block may ask for a
// re-authentication through the state server first.
//
// Threading: any number of threads at once; the transparent-identification
// proxy is bound once. No lock is held while the state server or an outside
// service is asked. KxCommException of the outside services and the
// exceptions of the policy set pass to the caller, the result holding what
// was set before. Registered for listing as "Protocol Policy".
class KxProtocolLookup : public KxPrintSelf {
 public:
  enum LookupResult { LOOKUP_OK = 0, REDO_WITH_NEW_USER = 1 };

  // Both references must outlive the lookup.
  KxProtocolLookup(KxPolicySetData& policyData, KxTimer& timer);
  ~KxProtocolLookup() override;
  KxProtocolLookup(const KxProtocolLookup&) = delete;
  KxProtocolLookup& operator=(const KxProtocolLookup&) = delete;

  // Fills `lookupRslt` for the time `currPeriod` in the week (null: now).
  // REDO_WITH_NEW_USER: the state server just gave the address a new
  // identity (in `user`); the caller repeats the lookup once.
  // `connection` may be null; the low 16 bits of `port` are the port.
  virtual LookupResult ProtocolLookup(KxInt16 protoID, int port, const KxInetAddress& srcAddr, const KxInetAddress& destAddr,
                              KxUser& user, KxDALTConnection* connection, KxProtocolResult& lookupRslt,
                              const KxTimePeriod* currPeriod);
  // True when the request, with the user as given, would not be blocked at
  // `period`; `disposition` gets the decision.
  virtual bool IsOkTime(KxInt16 protocolID, int port, const KxInetAddress& srcAddr, const KxInetAddress& destAddr,
                const KxUser& user, const KxTimePeriod& period, KxDisposition& disposition);
  // Sets the user's path from the account-override map, the
  // transparent-identification service or the user map, the first that
  // knows the address; otherwise leaves the user.
  void GetQualifiedUserName(KxUser& user, const KxInetAddress& srcAddr);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

  KxProtocolCache& GetCacheForTests() { return m_myProtocolCache; }

 private:
  KxSmartProxy<KxTransIdServiceBase> m_transIdService;
  KxProtocolCache m_myProtocolCache;
  KxPolicySetData& m_policyData;
};

#endif
