/*
 * Reads and writes the pattern and TCP flag parts of a criterion's text, the constructors parsing
 * and the SaveTo methods writing the same grammar back. PatternsGroup hands each line to Patterns,
 * which reads a tag and then OR groups of Pattern objects; each Pattern reads a name, a byte
 * range, a sign and its signatures. The readers consume a shared InputStream from left to right,
 * so every step relies on where the one before stopped. Malformed text throws ParsingException
 * with a location, while saving an empty collection throws std::logic_error.
 */
#include "Patterns.h"

#include <stdexcept>

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

namespace {

struct FlagName {
  TCPFlagCondition::Value value;
  const char* text;
};
// Serves both directions: the reader matches a word against it and SaveTo looks the text up by
// value. A flag without an entry could not be read and would be written as nothing.
const FlagName kFlagNames[] = {{TCPFlagCondition::FIN, "fin"},  {TCPFlagCondition::SYN, "syn"},
                               {TCPFlagCondition::RST, "rst"},  {TCPFlagCondition::PUSH, "psh"},
                               {TCPFlagCondition::ACK, "ack"},  {TCPFlagCondition::URG, "urg"}};

struct TypeName {
  Pattern::Type type;
  const char* text;
};
// Names match without regard to case but are written as spelled here, so "Packet" comes back as
// "packet".
const TypeName kTypeNames[] = {{Pattern::PacketAll, "packet"},
                               {Pattern::PacketData, "packetData"},
                               {Pattern::StreamData, "streamData"},
                               {Pattern::HTTPHeader, "header"}};

// The compatibility mode's signature ends: the keyword is left for the
// collection reader.
const char* const kSignatureEnds[] = {" or ", ")", " and ", " packetCount"};

bool HasBlank(const std::string& s) {
  for (char c : s) {
    if (IsSpace(c)) return true;
  }
  return false;
}

}  // namespace

// The '!' must touch the name: in "! syn" the blank left after it matches no flag name.
TCPFlagCondition::TCPFlagCondition(InputStream& str) : m_Negated(str.SkipChar('!')), m_Value(FIN) {
  for (const FlagName& f : kFlagNames) {
    if (str.CompareTo(f.text, false) == 0) {
      m_Value = f.value;
      return;
    }
  }
  throw ParsingException(ParsingException::BadFieldContent, str);
}

void TCPFlagCondition::SaveTo(OutputStream& out) const {
  if (m_Negated) out.WriteChar('!');
  for (const FlagName& f : kFlagNames) {
    if (f.value == m_Value) out.WriteField(f.text);
  }
}

TCPFlagConditions::TCPFlagConditions(InputStream& str) {
  str.SkipWhiteSpace();
  if (str.Eof()) return;
  InputStream list = str.ReadComplexField('[', ']');
  if (list.Eof()) throw ParsingException(ParsingException::EmptyList, str);
  // Commas separate OR groups and blanks separate the tests inside one, so "[syn !ack, fin]" gives
  // the groups {syn, !ack} and {fin}.
  InputStream group = list.ReadField(",");
  if (group.CompareTo("any", true) == 0) {
    // "any" must stand alone; it leaves the list empty, which means no condition.
    list.EnsureNothingLeft();
    return;
  }
  for (;;) {
    refcnt_ptr<AndList> conditions(new AndList);
    while (!group.Eof()) {
      InputStream word = group.ReadField();
      conditions->Add(TCPFlagCondition(word));
    }
    Add(conditions);
    list.SkipWhiteSpace();
    if (list.Eof()) break;
    group = list.ReadField(",");
  }
}

void TCPFlagConditions::SaveTo(OutputStream& out) const {
  if (m_OrList.size() == 0) throw std::logic_error("TCPFlagConditions is empty");
  out.WriteChar('[');
  bool firstGroup = true;
  for (const refcnt_ptr<AndList>& group : m_OrList) {
    if (!firstGroup) out.WriteField(", ");
    firstGroup = false;
    bool firstWord = true;
    for (const TCPFlagCondition& c : *group) {
      if (!firstWord) out.WriteChar(' ');
      firstWord = false;
      c.SaveTo(out);
    }
  }
  out.WriteChar(']');
}

DataRange::DataRange(InputStream& str) {
  str.SkipWhiteSpace();
  // Remembered so that a reversed range such as 9-5 is reported at its first number, not where
  // reading stopped.
  const InputStream::Checkpoint start(str);
  std::pair<InputStream, InputStream> parts = str.ReadRange();
  // A second part without a context means that the text had no '-'.
  if (!parts.second.HasContext()) throw ParsingException(ParsingException::MissingRange, str);
  unsigned int first = 0;
  unsigned int last = 0;
  ReadInteger(parts.first, first, 10);
  parts.first.EnsureNothingLeft();
  ReadInteger(parts.second, last, 10);
  parts.second.EnsureNothingLeft();
  try {
    SetRange(first, last);
  } catch (const std::invalid_argument&) {
    throw ParsingException(ParsingException::BadFieldContent, start.GetLocation());
  }
}

void DataRange::SaveTo(OutputStream& out) const {
  out << First();
  out.WriteChar('-');
  out << Last();
}

Signature::Signature(InputStream& str) {
  for (const char* p = str.begin(); p != str.end(); ++p) {
    if (IsSafeChar(*p)) continue;
    // One unsafe character escapes the whole text, and only the first is warned about: "abc def"
    // becomes 0x61626320646566.
    str.Context().OnWarning(
        ParsingException(ParsingException::SpaceInSignature, InputLocation::Of(str.Context().GetStartOfInput(), p)));
    static const char kHex[] = "0123456789abcdef";
    m_Value = "0x";
    for (const char* q = str.begin(); q != str.end(); ++q) {
      // Without the unsigned cast, a byte such as 0xE9 could be negative where char is signed and
      // index outside kHex.
      const unsigned char b = static_cast<unsigned char>(*q);
      m_Value += kHex[b >> 4];
      m_Value += kHex[b & 0xF];
    }
    return;
  }
  m_Value = str.str();
}

Signature::Signature(const std::string& value) : m_Value(value) {
  if (m_Value.empty()) throw std::invalid_argument("signature cannot be empty");
}

std::string Signature::Unescape() const {
  if (!IsEscaped()) return m_Value;
  std::string out;
  // Starts behind "0x" and takes two digits a time; an odd last digit stands alone, so 0x41424
  // gives the bytes 41, 42 and 04.
  for (std::size_t i = 2; i < m_Value.size(); i += 2) {
    const unsigned int b = kstr::StringToInteger<unsigned int, char>(m_Value.substr(i, 2), 16);
    out += static_cast<char>(b & 0xFF);
  }
  return out;
}

// DataRange has no default constructor, so 0-0 holds the place until the real range is read.
Pattern::Pattern(InputStream& str) : m_Type(PacketAll), m_Negated(false), m_Range(0, 0) {
  str.SkipWhiteSpace();
  const InputStream::Checkpoint nameAt(str);
  InputStream name = str.ReadField("[");
  bool known = false;
  for (const TypeName& t : kTypeNames) {
    if (name.CompareTo(t.text, true) == 0) {
      m_Type = t.type;
      known = true;
    }
  }
  if (!known) throw ParsingException(ParsingException::BadFieldContent, nameAt.GetLocation());
  InputStream range = str.ReadField("]");
  m_Range = DataRange(range);
  if (str.SkipChar('=')) {
    m_Negated = false;
  } else if (str.SkipChar('#')) {
    m_Negated = true;
  } else {
    throw ParsingException(ParsingException::BadFieldContent, str);
  }
  ReadSignatures(str);
}

// Signatures end at '>' when listed, at a keyword or ')' in compatibility mode, and otherwise at
// the next blank.
void Pattern::ReadSignatures(InputStream& str) {
  const bool compat = str.Context().PreParserCompatibility();
  const bool listed = str.SkipChar('<');
  InputStream text;
  if (listed) {
    text = str.ReadField(">");
  } else if (compat) {
    text = str.ReadField(std::begin(kSignatureEnds), std::end(kSignatureEnds));
  } else {
    text = str.ReadField();
  }
  if (text.Eof()) throw ParsingException(ParsingException::BadFieldContent, text);
  for (;;) {
    text.SkipWhiteSpace();
    if (text.Eof()) break;
    // Two cases take the remaining text as one signature, blanks included: the second one of a
    // header pattern, and an unlisted one in compatibility mode. Thus header text "a b c" gives
    // "a" and "b c".
    if ((m_Type == HTTPHeader && m_Signatures.size() == 1) || (compat && !listed)) {
      InputStream rest = text.ReadFieldWithSpaces();
      m_Signatures.Add(Signature(rest));
      break;
    }
    InputStream token = text.ReadField();
    m_Signatures.Add(Signature(token));
  }
}

// Checks signatures added by calling code; ReadSignatures splits the text itself and appends to
// m_Signatures directly.
void Pattern::Add(const Signature& sig) {
  if (m_Type == HTTPHeader) {
    if (m_Signatures.size() >= 2) {
      throw std::invalid_argument("HTTP header pattern cannot contain more than 2 signatures");
    }
  } else if (m_Signatures.size() != 1 && HasBlank(sig.GetValue())) {
    throw std::invalid_argument("signature cannot contain whitespace");
  }
  m_Signatures.Add(sig);
}

void Pattern::SaveTo(OutputStream& out) const {
  if (m_Signatures.size() == 0) throw std::logic_error("Pattern is empty");
  for (const TypeName& t : kTypeNames) {
    if (t.type == m_Type) out.WriteField(t.text);
  }
  out.WriteChar('[');
  m_Range.SaveTo(out);
  out.WriteChar(']');
  out.WriteChar(m_Negated ? '#' : '=');
  // A lone signature needs no angle brackets; two or more do, so that the reader can tell where
  // the list ends.
  if (m_Signatures.size() == 1) return m_Signatures.begin()->SaveTo(out);
  out.WriteChar('<');
  bool first = true;
  for (const Signature& s : m_Signatures) {
    if (!first) out.WriteChar(' ');
    first = false;
    s.SaveTo(out);
  }
  out.WriteChar('>');
}

Patterns::Patterns(InputStream& line) {
  m_Tag.LoadFrom(line);
  // Runs at least once, so a line holding only a tag fails in Pattern instead of giving an empty
  // collection.
  do {
    const bool paren = line.SkipChar('(');
    refcnt_ptr<OrList> group(new OrList);
    for (;;) {
      group->Add(refcnt_ptr<Pattern>(new Pattern(line)));
      if (paren) line.SkipChar(')');
      // Tested before the connecting word is read, since "packetCount" would otherwise be rejected
      // as neither "and" nor "or".
      if (line.SkipString("packetCount") && line.SkipChar('=')) {
        ReadInteger(line, m_MaxPacketCount, 10);
        break;
      }
      if (line.Eof()) break;
      line.SkipWhiteSpace();
      const InputStream::Checkpoint wordAt(line);
      InputStream word = line.ReadField();
      // "and" closes the OR group even without parentheses: a or b and c is read as (a or b) and
      // c, and saved with the parentheses.
      if (word.CompareTo("and", false) == 0) break;
      if (word.CompareTo("or", false) != 0) {
        throw ParsingException(ParsingException::BadFieldContent, wordAt.GetLocation());
      }
    }
    Add(group);
    line.SkipWhiteSpace();
  } while (!line.Eof());
}

void Patterns::SaveTo(OutputStream& out) const {
  if (m_AndList.size() == 0) throw std::logic_error("Patterns collection is empty");
  m_Tag.SaveTo(out);
  out.WriteChar(' ');
  bool firstGroup = true;
  for (const refcnt_ptr<OrList>& group : m_AndList) {
    if (!firstGroup) out.WriteField(" and ");
    firstGroup = false;
    if (group->size() > 1) out.WriteChar('(');
    bool first = true;
    for (const refcnt_ptr<Pattern>& p : *group) {
      if (!first) out.WriteField(" or ");
      first = false;
      p->SaveTo(out);
    }
    if (group->size() > 1) out.WriteChar(')');
  }
  // kNoPacketCount marks a line that gave no count, so the field is left out.
  if (m_MaxPacketCount != kNoPacketCount) {
    out.WriteField(" packetCount=");
    out << m_MaxPacketCount;
  }
}

PatternsGroup::PatternsGroup(InputStream& str) : m_crVersion(str.GetVersion()) {
  while (!str.Eof()) {
    InputStream line = str.ReadLine();
    line.SetVersion(m_crVersion);
    Add(refcnt_ptr<Patterns>(new Patterns(line)));
  }
}

void PatternsGroup::SaveTo(OutputStream& out) const {
  if (m_Group.size() == 0) throw std::logic_error("PatternsGroup is empty");
  bool first = true;
  for (const refcnt_ptr<Patterns>& p : m_Group) {
    // Line feeds go between lines only; a trailing one is not written.
    if (!first) out.WriteChar('\n');
    first = false;
    p->SaveTo(out);
  }
}

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr
