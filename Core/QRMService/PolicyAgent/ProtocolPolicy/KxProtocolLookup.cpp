/*
 * Decides a protocol request by settling who the user is, fetching that user's policy from the
 * cache and letting the policy fill the result. The order matters: the user's path is part of the
 * cache key, so the identity must be final before the policy is fetched. A blocked request may end
 * early, when the state server reports a re-authentication, and the last details of the result are
 * then not set. IsOkTime takes the same cache and policy path but skips the identity and state
 * server steps.
 */
#include "KxProtocolLookup.h"

#include <ostream>

#include "KxDALTConnection.h"
#include "KxException.h"
#include "KxPolicyAgent.h"
#include "KxPolicySetData.h"
#include "KxQRMSvrIniParameters.h"
#include "KxRegistrationFactory.h"
#include "KxStateAgent.h"
#include "KxUserMap.h"
#include "RosetteConverter.h"

namespace {
const char* const kProtocolLookupDisplayName = "Protocol Policy";

void LookupOnPolicy(const KxProtocolCache::protocolPolicyRef_t& policy, KxInt16 protoID, int port,
                    const KxInetAddress& destAddr, KxProtocolResult& rslt, const KxTimePeriod* period) {
  // Callers may carry other data above the low 16 bits: 0x10000 + 21 is looked up as port 21.
  policy->Lookup(protoID, static_cast<KxUInt16>(port & 0xFFFF), destAddr, rslt, period);
}
}  // namespace

KxProtocolLookup::KxProtocolLookup(KxPolicySetData& policyData, KxTimer& timer)
    : m_transIdService(NONE), m_myProtocolCache(policyData, timer), m_policyData(policyData) {
  KxRegistrationFactory::getRegistrationManager(0)->Register(kProtocolLookupDisplayName, this);
}

KxProtocolLookup::~KxProtocolLookup() { KxRegistrationFactory::getRegistrationManager(0)->Unregister(kProtocolLookupDisplayName, this); }

KxProtocolLookup::LookupResult KxProtocolLookup::ProtocolLookup(KxInt16 protoID, int port, const KxInetAddress& srcAddr,
                                                                const KxInetAddress& destAddr, KxUser& user,
                                                                KxDALTConnection* connection,
                                                                KxProtocolResult& lookupRslt,
                                                                const KxTimePeriod* currPeriod) {
  // A user sent with the request is replaced only by an account override for the address; the
  // identification service and the user map are not asked.
  if (!user.getPath().empty()) {
    KxWString overrider;
    if (KxOverrideUserMap::Itself().Get(srcAddr, overrider, 0)) user.setPath(overrider);
  } else {
    if (connection) connection->checkUser();
    GetQualifiedUserName(user, srcAddr);
  }
  if (connection) connection->getPolicy();
  // This reference keeps the policy alive to the end of the method, where its name is still read,
  // even if the cache drops it meanwhile.
  const KxProtocolCache::protocolPolicyRef_t policy = m_myProtocolCache.GetPolicy(user, srcAddr);
  if (connection) connection->lookupPolicy();
  LookupOnPolicy(policy, protoID, port, destAddr, lookupRslt, currPeriod);

  if (lookupRslt.m_disp.GetBlockRequest() && KxQRMSvrIniParameters::getCheckStateServerOnProtocolBlock()) {
    KxStateAgent* state = KxStateAgent::itself();
    // Returns before the cache time and the policy detail are set, so the result still describes
    // the old user's block.
    if (state && state->UserInReauth(user, srcAddr)) return REDO_WITH_NEW_USER;
  }
  KxPolicyAgent* agent = KxPolicyAgent::itself();
  if (!agent) throw KxException("KxProtocolLookup: no policy agent, startup/shutdown?");
  // One user with a policy of its own is enough to zero the cache time for every user's result.
  if (agent->getData().IsUserPolicyDefined()) lookupRslt.m_cacheTime = 0;
  lookupRslt.m_disp.SetPolicyDetail(kstr::RosetteConverter<unsigned int, char>::Convert(policy->GetPolicyName()));
  return LOOKUP_OK;
}

void KxProtocolLookup::GetQualifiedUserName(KxUser& user, const KxInetAddress& srcAddr) {
  KxWString name;
  // An override with an empty name does not count, and the search goes on.
  if (KxOverrideUserMap::Itself().Get(srcAddr, name, 0) && !name.empty()) {
    user.setPath(name);
    return;
  }
  name.clear();
  // A failed query knows nobody: the user map may still.
  if (KxTransIdServiceBase::UserForAddress(*m_transIdService, srcAddr, name) != 0) name.clear();
  if (!name.empty()) {
    user.setPath(name);
    return;
  }
  // When no source knows the address the path stays as it was, and ProtocolLookup goes on with an
  // empty one.
  if (KxUserMap::Itself().Get(srcAddr, name, 0) && !name.empty()) user.setPath(name);
}

bool KxProtocolLookup::IsOkTime(KxInt16 protocolID, int port, const KxInetAddress& srcAddr,
                                const KxInetAddress& destAddr, const KxUser& user, const KxTimePeriod& period,
                                KxDisposition& disposition) {
  // The result is local, so the caller gets the disposition but neither a cache time nor a policy
  // name.
  KxProtocolResult result;
  LookupOnPolicy(m_myProtocolCache.GetPolicy(user, srcAddr), protocolID, port, destAddr, result, &period);
  disposition = result.m_disp;
  return !disposition.GetBlockRequest();
}

void KxProtocolLookup::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  PrintHeader(os, "Protocol Policy", level);
  os << "\r\n";
  if (level == eDetails) m_myProtocolCache.PrintSelf(os, level);
  os << "Protocol Policy complete\n";
}
