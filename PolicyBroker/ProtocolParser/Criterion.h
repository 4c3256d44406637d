#ifndef KSTR_PROTOCOLPARSER_CRITERION_H
#define KSTR_PROTOCOLPARSER_CRITERION_H

#include <cstdint>
#include <string>
#include <vector>

#include "Location.h"
#include "Patterns.h"

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

// One protocol criterion: line 1 the version (3 or 4), confidence level,
// dependent protocol and, for version 4, which-user; line 2 the tag, the
// two locations with the direction and optional TCP flags; every further
// line a pattern collection. Immutable once built; may be read by many
// threads.
class Criterion : public Counted {
 public:
  class Tag : public TagBase {
   public:
    Tag() = default;
    Tag(int prot_id, std::size_t crit_idx) : TagBase(prot_id, crit_idx, 0) {}
    explicit Tag(InputStream& str) : TagBase(str) {}
  };
  enum { Version_3 = 3, Version_4 = 4 };

  // Reads the whole stream; throws ParsingException on malformed text.
  Criterion(InputStream& str, bool bDnsLookup);
  // Always version 3.
  Criterion(const Tag& tag, short conf_level, int which_user, bool bidi, std::string dependent_prot,
            const refcnt_ptr<Location>& pSources, const refcnt_ptr<Location>& pDestinations,
            const refcnt_ptr<TCPFlagConditions>& pTCPFlags, const refcnt_ptr<PatternsGroup>& pPatterns);

  void SaveTo(OutputStream& out) const;

  const Tag& GetTag() const { return m_Tag; }
  int GetGenerationVersion() const { return m_Version; }
  std::int16_t GetConfidenceLevel() const { return m_ConfidenceLevel; }
  int GetWhichUser() const { return m_WhichUser; }
  bool IsBidirectional() const { return m_Bidi; }
  const std::string& GetDependentProtocol() const { return m_DependentProtocol; }
  const Location& GetSources() const { return *m_pSources; }
  Location& GetSources() { return *m_pSources; }
  const Location& GetDestinations() const { return *m_pDestinations; }
  Location& GetDestinations() { return *m_pDestinations; }
  const TCPFlagConditions& GetTCPFlags() const { return *m_pTCPFlags; }
  TCPFlagConditions& GetTCPFlags() { return *m_pTCPFlags; }
  const PatternsGroup& GetPatterns() const { return *m_pPatternsGroup; }
  PatternsGroup& GetPatterns() { return *m_pPatternsGroup; }

 private:
  Tag m_Tag;
  int m_Version = Version_3;
  std::int16_t m_ConfidenceLevel = 0;
  int m_WhichUser = 0;
  bool m_Bidi = false;
  std::string m_DependentProtocol;
  refcnt_ptr<Location> m_pSources;
  refcnt_ptr<Location> m_pDestinations;
  refcnt_ptr<TCPFlagConditions> m_pTCPFlags;
  refcnt_ptr<PatternsGroup> m_pPatternsGroup;
};

// One criterion from the whole of `data`. bDnsLookup lets version-4
// address lists resolve host names (blocking).
refcnt_ptr<Criterion> Parse(const std::vector<unsigned char>& data, const ParsingClient& client, bool bDnsLookup);
// Appends the text of `crit` to `data`.
void Save(const Criterion& crit, std::vector<unsigned char>& data);

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr

#endif
