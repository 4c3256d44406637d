#ifndef KSTR_POLICYBROKER_MXE_IDISPOSITIONS_H
#define KSTR_POLICYBROKER_MXE_IDISPOSITIONS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "IVersionedObject.h"
#include "ListCollection.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

// The bandwidth limit of one category or protocol disposition.
class BandwidthOptimization {
 public:
  enum BlockType : std::uint32_t { None = 0, Protocol = 1, Network = 2, Both = 3 };
  BandwidthOptimization() {}
  BandwidthOptimization(std::uint32_t blockType, bool useDefault, std::uint32_t limit)
      : m_blockType(blockType), m_useDefault(useDefault), m_limit(limit) {}
  // The stored number, handed out unchanged (may lie outside the enumeration).
  std::uint32_t GetBlockType() const { return m_blockType; }
  bool GetUseDefaultBandwidth() const { return m_useDefault; }
  std::uint32_t GetLimit() const { return m_limit; }

 private:
  std::uint32_t m_blockType = None;
  bool m_useDefault = false;
  std::uint32_t m_limit = 0;
};

// What a category set (or its template) does with one category. Actions:
// Permit 0, Block 1, Quota 2, Continue 3; the stored number is handed out
// unchanged, so readers must range-check it.
class CategoryDisposition {
 public:
  enum Action : std::uint32_t { Permit = 0, Block = 1, Quota = 2, Continue = 3 };
  CategoryDisposition() {}
  CategoryDisposition(std::uint32_t action, std::vector<std::int16_t> fileTypes, bool blockKeywords,
                      BandwidthOptimization bandwidth)
      : m_action(action), m_fileTypes(std::move(fileTypes)), m_keywords(blockKeywords), m_bandwidth(bandwidth) {}
  std::uint32_t GetAction() const { return m_action; }
  // Broker file-type numbers blocked in the category, in stored order.
  const std::vector<std::int16_t>& GetFileTypes() const { return m_fileTypes; }
  bool GetBlockKeywords() const { return m_keywords; }
  const BandwidthOptimization& GetBandwidth() const { return m_bandwidth; }

 private:
  std::uint32_t m_action = Permit;
  std::vector<std::int16_t> m_fileTypes;
  bool m_keywords = false;
  BandwidthOptimization m_bandwidth;
};

// What a protocol set (or its template) does with one protocol: Permit 0 or
// Block 1 (handed out unchanged), a log flag and a bandwidth limit.
class ProtocolDisposition {
 public:
  enum Action : std::uint32_t { Permit = 0, Block = 1 };
  ProtocolDisposition() {}
  ProtocolDisposition(std::uint32_t action, bool log, BandwidthOptimization bandwidth)
      : m_action(action), m_log(log), m_bandwidth(bandwidth) {}
  std::uint32_t GetAction() const { return m_action; }
  bool GetLog() const { return m_log; }
  const BandwidthOptimization& GetBandwidth() const { return m_bandwidth; }

 private:
  std::uint32_t m_action = 0;
  bool m_log = false;
  BandwidthOptimization m_bandwidth;
};

// Effective dispositions: category number (protocol id) to disposition, in
// ascending number.
using CategoryDispositionCollectionPtr = ListCollectionPtr<std::pair<std::uint16_t, CategoryDisposition>>;
using ProtocolDispositionCollectionPtr = ListCollectionPtr<std::pair<std::int16_t, ProtocolDisposition>>;

// Stores the own entry of `owner` (a category set or category-set template;
// a protocol set or protocol-set template) for one category (protocol),
// replacing an earlier one; checks the owner out. Throws IllegalOperation
// for an object of another kind.
void SetCategoryDisposition(IVersionedObject& owner, std::uint16_t category, const CategoryDisposition& d);
void SetProtocolDisposition(IVersionedObject& owner, std::int16_t protocol, const ProtocolDisposition& d);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
