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
// policy load, then shared read-only.
class CloudApplicationSet : public BaseStrategy {
 public:
  typedef std::unordered_map<KX_CLOUD_APPLICATION_APP_ID, KxBlockResponse> appBlockResponseMap_t;
  typedef std::unordered_map<KX_CLOUD_APPLICATION_TYPE_NAME, KxBlockResponse, KxWStringHasher> typeBlockResponseMap_t;
  typedef std::unordered_map<KX_CLOUD_APPLICATION_RISKLEVEL_VALUE, KxBlockResponse> riskLevelBlockResponseMap_t;

  CloudApplicationSet(const KxWString& name, bool neverBlock);
  CloudApplicationSet(const CloudApplicationSet& set);
  CloudApplicationSet& operator=(const CloudApplicationSet&) = delete;

  std::uint32_t GetPrecedence() const override { return UNKNOWN; }
  // Not decided here yet: throws std::logic_error.
  virtual void GetDisposition(KxDisposition& disp) const;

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
