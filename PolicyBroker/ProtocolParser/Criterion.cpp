#include "Criterion.h"

#include <utility>

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

Criterion::Criterion(InputStream& str, bool bDnsLookup) {
  InputStream line1 = str.ReadLine();
  // Taken before the read, so an unsupported version is reported where the number stands and not
  // behind it.
  const InputStream::Checkpoint start(line1);
  ReadInteger(line1, m_Version, 10);
  if (m_Version != Version_3 && m_Version != Version_4) {
    throw ParsingException(ParsingException::UnsupportedVersion, start.GetLocation());
  }
  short confidence = 0;
  ReadInteger(line1, confidence, 10);
  m_ConfidenceLevel = confidence;
  line1 >> m_DependentProtocol;
  // The version read first decides whether this field is expected at all.
  if (m_Version == Version_4) ReadInteger(line1, m_WhichUser, 10);

  InputStream line2 = str.ReadLine();
  // Views returned by reads start with version 0, so line2 needs the version set as well as str.
  // The address lists choose their syntax by it.
  str.SetVersion(m_Version);
  line2.SetVersion(m_Version);
  m_Tag.LoadFrom(line2);
  line2 >> PtrHolderWithDnsFlag<Location>{m_pSources, bDnsLookup};
  line2.SkipWhiteSpace();
  const InputStream::Checkpoint directionAt(line2);
  InputStream direction = line2.ReadField();
  if (direction.CompareTo("<->", false) == 0) {
    m_Bidi = true;
  } else if (direction.CompareTo("->", false) == 0) {
    m_Bidi = false;
  } else {
    throw ParsingException(ParsingException::BadFieldContent, directionAt.GetLocation());
  }
  line2 >> PtrHolderWithDnsFlag<Location>{m_pDestinations, bDnsLookup};
  m_pTCPFlags = refcnt_ptr<TCPFlagConditions>(new TCPFlagConditions(line2));
  m_pPatternsGroup = refcnt_ptr<PatternsGroup>(new PatternsGroup(str));
}

Criterion::Criterion(const Tag& tag, short conf_level, int which_user, bool bidi, std::string dependent_prot,
                     const refcnt_ptr<Location>& pSources, const refcnt_ptr<Location>& pDestinations,
                     const refcnt_ptr<TCPFlagConditions>& pTCPFlags, const refcnt_ptr<PatternsGroup>& pPatterns)
    : m_Tag(tag),
      m_Version(Version_3),
      m_ConfidenceLevel(conf_level),
      m_WhichUser(which_user),
      m_Bidi(bidi),
      m_DependentProtocol(std::move(dependent_prot)),
      m_pSources(pSources),
      m_pDestinations(pDestinations),
      m_pTCPFlags(pTCPFlags),
      m_pPatternsGroup(pPatterns) {}

void Criterion::SaveTo(OutputStream& out) const {
  out << m_Version;
  out.WriteChar(' ');
  out << static_cast<int>(m_ConfidenceLevel);
  out.WriteChar(' ');
  out.WriteField(m_DependentProtocol);
  // Mirrors the reading side: which-user is part of version 4 text alone.
  if (m_Version == Version_4) {
    out.WriteChar(' ');
    out << m_WhichUser;
  }
  out.WriteChar('\n');
  m_Tag.SaveTo(out);
  out.WriteChar(' ');
  m_pSources->SaveTo(out);
  out.WriteField(m_Bidi ? " <-> " : " -> ");
  m_pDestinations->SaveTo(out);
  // Flags and patterns are optional, so their separator is written only when something follows it.
  if (m_pTCPFlags->size() > 0) {
    out.WriteChar(' ');
    m_pTCPFlags->SaveTo(out);
  }
  if (m_pPatternsGroup->size() > 0) {
    out.WriteChar('\n');
    m_pPatternsGroup->SaveTo(out);
  }
}

refcnt_ptr<Criterion> Parse(const std::vector<unsigned char>& data, const ParsingClient& client, bool bDnsLookup) {
  // Reported at offset, line and column 1, since there is no text to compute a location from.
  if (data.empty()) throw ParsingException(ParsingException::MissingField, InputLocation(1, 1, 1));
  const char* first = reinterpret_cast<const char*>(data.data());
  // The streams keep a pointer to this context, so it must be declared before str and outlive it.
  ParsingContext context(first, client);
  InputStream str(first, first + data.size(), context);
  return refcnt_ptr<Criterion>(new Criterion(str, bDnsLookup));
}

void Save(const Criterion& crit, std::vector<unsigned char>& data) {
  OutputStream out(data);
  crit.SaveTo(out);
}

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr
