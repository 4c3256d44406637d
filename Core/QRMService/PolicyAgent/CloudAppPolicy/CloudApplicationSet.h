#ifndef CLOUDAPPLICATIONSET_H
#define CLOUDAPPLICATIONSET_H

#include <cstdint>
#include <unordered_map>

#include "BaseStrategy.h"
#include "KxBlockResponse.h"
#include "KxDisposition.h"
#include "KxLogger.h"
#include "KxSmartPointer.h"
#include "KxWStringHasher.h"

typedef std::int32_t KX_CLOUD_APPLICATION_APP_ID;
typedef KxWString KX_CLOUD_APPLICATION_TYPE_NAME;
typedef std::int16_t KX_CLOUD_APPLICATION_RISKLEVEL_VALUE;

// One cloud-application filter: block responses by application id, type
// name and risk level, and a flag that permits everything. Filled by the
// policy load (or a combination), then shared read-only: any number of
// threads may then decide with it without a lock. Decisions log to
// "FilteringService.Policies.CloudApplicationSetLookup".
class CloudApplicationSet : public BaseStrategy {
 public:
  typedef std::unordered_map<KX_CLOUD_APPLICATION_APP_ID, KxBlockResponse> appBlockResponseMap_t;
  typedef std::unordered_map<KX_CLOUD_APPLICATION_TYPE_NAME, KxBlockResponse, KxWStringHasher> typeBlockResponseMap_t;
  typedef std::unordered_map<KX_CLOUD_APPLICATION_RISKLEVEL_VALUE, KxBlockResponse> riskLevelBlockResponseMap_t;

  CloudApplicationSet(const KxWString& name, bool neverBlock);
  CloudApplicationSet(const CloudApplicationSet& set);
  CloudApplicationSet& operator=(const CloudApplicationSet&) = delete;

  std::uint32_t GetPrecedence() const override { return UNKNOWN; }
  // Decides the disposition's cloud application: a never-block set gives
  // NEVER_BLOCKED; an id of 0 or below leaves the disposition; otherwise the
  // first rule by id, type, then risk level (or the no-match response)
  // becomes its block response, with block flag and logging disposition.
  virtual void GetDisposition(KxDisposition& disp) const;
  // The response of the first rule found by id, type name (case counts),
  // then risk level; the never-block response for a never-block set, the
  // no-match response (CLOUDAPP_NO_POLICY_MATCH) when nothing matches.
  const KxBlockResponse& GetBlockResponse(const KX_CLOUD_APPLICATION_APP_ID& appId,
                                          const KX_CLOUD_APPLICATION_TYPE_NAME& appType,
                                          const KX_CLOUD_APPLICATION_RISKLEVEL_VALUE& appRiskLevel) const;

  // True when any rule map holds a rule (the never-block flag does not count).
  bool HasDispositions() const;
  void SetAppBlockResponse(const int& appId, const KxBlockResponse& response);
  void SetTypeBlockResponse(const KxWString& appType, const KxBlockResponse& response);
  void SetRiskLevelBlockResponse(const short& appRiskLevel, const KxBlockResponse& response);
  void SetNeverBlock(bool neverBlock) { m_neverBlock = neverBlock; }
  bool GetNeverBlock() const { return m_neverBlock; }

  const appBlockResponseMap_t& GetAppBlockMap() const { return m_appResponses; }
  appBlockResponseMap_t& GetAppBlockMap() { return m_appResponses; }
  const typeBlockResponseMap_t& GetTypeBlockMap() const { return m_typeResponses; }
  typeBlockResponseMap_t& GetTypeBlockMap() { return m_typeResponses; }
  const riskLevelBlockResponseMap_t& GetRiskLevelBlockMap() const { return m_riskLevelResponses; }
  riskLevelBlockResponseMap_t& GetRiskLevelBlockMap() { return m_riskLevelResponses; }

 private:
  appBlockResponseMap_t m_appResponses;
  typeBlockResponseMap_t m_typeResponses;
  riskLevelBlockResponseMap_t m_riskLevelResponses;
  bool m_neverBlock;
  kstr::diag::KxLogger m_logger;
};

typedef KxSmartPointer<CloudApplicationSet, DefaultReaper<CloudApplicationSet> > cloudAppSetRef_t;

#endif
