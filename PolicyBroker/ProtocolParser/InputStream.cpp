/*
 * Cuts fields out of the criterion text without copying it. A read moves m_First forward and
 * returns a view of the bytes it passed, usually with the blanks around them dropped. Views carry
 * the context pointer of their parent, so an error found deep inside a nested field is still
 * located by counting from the start of the whole input. The output side appends text to a byte
 * vector.
 */
#include "InputStream.h"

#include <cctype>
#include <cstring>
#include <iomanip>

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

namespace {

// NUL counts both as a blank and as a line end, so a NUL ends a line and also separates fields.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\0'; }
bool Eol(char c) { return c == '\r' || c == '\n' || c == '\0'; }
bool Safe(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // The explicit NUL test is needed because strchr also finds the terminator of its string.
  return (u < 0x80 && std::isalnum(u)) || (c != '\0' && std::strchr("~+-*$@&%?/:_.", c) != nullptr);
}

const char* TrimBack(const char* first, const char* last) {
  while (last > first && Space(last[-1])) --last;
  return last;
}

struct Description {
  ParsingException::Type type;
  const char* text;
};
const Description kDescriptions[] = {
    {ParsingException::UnexpectedData, "unexpected data"},
    {ParsingException::MissingField, "expected field is missing"},
    {ParsingException::NoClosingBracket, "opened bracket is not matched by a closing one"},
    {ParsingException::MissingRange, "expected range is missing"},
    {ParsingException::SpaceInSignature, "space in signature"},
    {ParsingException::EmptyList, "list is empty"},
    {ParsingException::UnsupportedVersion, "unsupported version"},
    {ParsingException::BadFieldContent, "field content is incorrect/invalid"},
};

}  // namespace

// The extern declarations in the header give these constants external linkage; a const object at
// namespace scope would otherwise be local to this unit.
const Match IsSpace{&Space};
const Match IsEol{&Eol};
const Match IsSafeChar{&Safe};

InputLocation InputLocation::Of(const char* begin, const char* pos) {
  std::size_t line = 1;
  const char* lineStart = begin;
  for (const char* p = begin; p < pos; ++p) {
    if (!Eol(*p)) continue;
    if (*p == '\r' && p + 1 < pos && p[1] == '\n') ++p;
    ++line;
    lineStart = p + 1;
  }
  return InputLocation(static_cast<std::size_t>(pos - begin) + 1, line, static_cast<std::size_t>(pos - lineStart) + 1);
}

ParsingException::ParsingException(Type type, const InputStream& str) : m_Type(type), m_Location(str.Location()) {}

std::ostream& operator<<(std::ostream& os, const ParsingException& e) {
  os << "(" << e.GetLocation().Line() << "," << e.GetLocation().LinePosition() << ") : error ERR";
  // The caller's flags and fill are put back after the code is printed as four upper-case hex
  // digits.
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill('0');
  os << std::hex << std::uppercase << std::setw(4) << static_cast<unsigned>(e.GetType());
  os.flags(flags);
  os.fill(fill);
  os << ": ";
  switch (e.GetCategory()) {
    case ParsingException::Category::Syntax:
      os << "Syntax error: ";
      break;
    case ParsingException::Category::Semantics:
      os << "Semantic error: ";
      break;
    default:
      os << "Unknown error category: ";
  }
  const char* text = "<no error description found>";
  for (const Description& d : kDescriptions) {
    if (d.type == e.GetType()) text = d.text;
  }
  return os << text << "\n";
}

InputLocation InputStream::Checkpoint::GetLocation() const {
  return m_pContext ? InputLocation::Of(m_pContext->GetStartOfInput(), m_Current) : InputLocation();
}

InputLocation InputStream::Location() const {
  return m_pContext ? InputLocation::Of(m_pContext->GetStartOfInput(), m_First) : InputLocation();
}

void InputStream::SkipWhiteSpace() {
  while (m_First != m_Last && Space(*m_First)) ++m_First;
}

// Blanks before the character are consumed even when it does not match; blanks behind it only when
// it does.
bool InputStream::SkipChar(char c) {
  SkipWhiteSpace();
  if (Eof() || *m_First != c) return false;
  ++m_First;
  SkipWhiteSpace();
  return true;
}

bool InputStream::SkipString(const char* str) {
  SkipWhiteSpace();
  const std::size_t n = std::strlen(str);
  // The length test comes before memcmp, which would otherwise read past the end of the view.
  if (Eof() || static_cast<std::size_t>(m_Last - m_First) < n || std::memcmp(m_First, str, n) != 0) return false;
  m_First += n;
  SkipWhiteSpace();
  return true;
}

bool InputStream::Contain(char c) {
  SkipWhiteSpace();
  for (const char* p = m_First; p != m_Last; ++p) {
    if (*p == c) return true;
  }
  return false;
}

char InputStream::LeadingChar() {
  SkipWhiteSpace();
  if (Eof()) throw std::logic_error("NULL string");
  return *m_First;
}

// Orders like strcmp: a text that is a prefix of the other sorts first, so "an" against "any"
// gives -1. A null data counts as the empty string.
int InputStream::CompareTo(const char* data, bool ignore_case) const {
  if (!data) data = "";
  const char* p = m_First;
  for (;; ++p, ++data) {
    const bool endSelf = p == m_Last;
    const bool endData = *data == '\0';
    if (endSelf || endData) return endSelf && endData ? 0 : (endSelf ? -1 : 1);
    // tolower is undefined for negative values other than EOF, so bytes go through unsigned char.
    int a = static_cast<unsigned char>(*p);
    int b = static_cast<unsigned char>(*data);
    if (ignore_case) {
      a = std::tolower(a);
      b = std::tolower(b);
    }
    if (a != b) return a - b;
  }
}

// Returns the line without its end and leaves the stream at the next one. At the end of the input
// it returns an empty view and does not throw.
InputStream InputStream::ReadLine() {
  const char* first = m_First;
  const char* p = first;
  while (p != m_Last && !Eol(*p)) ++p;
  const char* last = p;
  while (last > first + 1 && Space(last[-1])) --last;  // a blank-only line keeps one blank
  if (p != m_Last) {
    // Takes CR LF as a single end; otherwise the LF would show up as an extra empty line.
    if (*p == '\r' && p + 1 != m_Last && p[1] == '\n') ++p;
    ++p;
  }
  m_First = p;
  return Sub(first, last);
}

InputStream InputStream::ReadField() {
  SkipWhiteSpace();
  const char* first = m_First;
  while (m_First != m_Last && !Space(*m_First)) ++m_First;
  if (m_First == first) throw ParsingException(ParsingException::MissingField, *this);
  const char* last = m_First;
  // Moves on to the next field, so Eof() is true after the last one even if blanks trailed it.
  SkipWhiteSpace();
  return Sub(first, last);
}

const char* InputStream::FindDelimiter(const char* set, bool withNul) {
  // strchr matches NUL against the terminator of any set, so a NUL in the text stops the scan only
  // when withNul asks for it.
  const char* start = m_First;
  while (m_First != m_Last && !(std::strchr(set, *m_First) != nullptr && (*m_First != '\0' || withNul))) ++m_First;
  return TrimBack(start, m_First);
}

InputStream InputStream::ReadField(const char* term) {
  SkipWhiteSpace();
  // A delimiter right at the start means an empty field, as between the commas of "a,,b".
  if (Eof() || (*m_First != '\0' && std::strchr(term, *m_First) != nullptr)) {
    throw ParsingException(ParsingException::MissingField, *this);
  }
  const char* first = m_First;
  const char* last = FindDelimiter(term, false);
  // The delimiter is consumed too: reading "a , b" up to ',' returns "a" and leaves " b".
  if (m_First != m_Last) ++m_First;
  return Sub(first, last);
}

// Ends the field at the earliest of several terms, ignoring case. The term stays unread so that
// the caller can see which one it was; a term at the very start gives an empty view.
InputStream InputStream::ReadField(const char* const* terms_first, const char* const* terms_last) {
  SkipWhiteSpace();
  if (Eof()) throw ParsingException(ParsingException::MissingField, *this);
  const char* best = m_Last;
  bool found = false;
  for (const char* const* t = terms_first; t != terms_last; ++t) {
    const std::size_t n = std::strlen(*t);
    if (n > static_cast<std::size_t>(m_Last - m_First)) continue;
    // Once a term is found, a later one wins only if it fits completely in front of it.
    for (const char* p = m_First; p + n <= best; ++p) {
      std::size_t i = 0;
      while (i < n && std::toupper(static_cast<unsigned char>(p[i])) == std::toupper(static_cast<unsigned char>((*t)[i])))
        ++i;
      if (i == n) {
        best = p;
        found = true;
        break;
      }
    }
  }
  if (!found) return ReadFieldWithSpaces();
  const char* first = m_First;
  m_First = best;
  SkipWhiteSpace();
  return Sub(first, TrimBack(first, best));
}

InputStream InputStream::ReadFieldWithSpaces() {
  SkipWhiteSpace();
  if (Eof()) throw ParsingException(ParsingException::MissingField, *this);
  const char* first = m_First;
  m_First = m_Last;
  return Sub(first, TrimBack(first, m_Last));
}

InputStream InputStream::ReadComplexField(char left_brace, char right_brace) {
  SkipWhiteSpace();
  // Without the opening brace the field is a plain blank-delimited token, which lets a single
  // value stand without brackets.
  if (!Eof() && *m_First != left_brace) return ReadField();
  if (Eof()) throw ParsingException(ParsingException::NoClosingBracket, *this);
  ++m_First;
  SkipWhiteSpace();
  const char* first = m_First;
  const char close[2] = {right_brace, '\0'};
  // Braces do not nest: the first closing one ends the field. "[]" gives an empty view, which
  // callers have to check for.
  const char* last = FindDelimiter(close, right_brace == '\0');
  if (m_First == m_Last) {
    // Points at the first character after the opening brace and its blanks, since the stream
    // itself is already at the end.
    throw ParsingException(ParsingException::NoClosingBracket,
                           InputLocation::Of(m_pContext->GetStartOfInput(), first));
  }
  ++m_First;
  return Sub(first, last);
}

// Splits "10 - 20" into "10" and "20". With a dash but nothing behind it, ReadField throws
// MissingField.
std::pair<InputStream, InputStream> InputStream::ReadRange() {
  SkipWhiteSpace();
  if (Eof() || *m_First == '-') throw ParsingException(ParsingException::MissingRange, *this);
  const char* first = m_First;
  const char* last = FindDelimiter("-", true);
  InputStream firstPart = Sub(first, last);
  if (m_First == m_Last || *m_First != '-') return {firstPart, InputStream()};
  ++m_First;
  return {firstPart, ReadField()};
}

void InputStream::EnsureNothingLeft() {
  SkipWhiteSpace();
  if (!Eof()) throw ParsingException(ParsingException::UnexpectedData, *this);
}

void InputStream::Reset(const Checkpoint& chk) {
  // Pointers from different inputs must not be mixed, and the context's address identifies the
  // input.
  if (chk.m_pContext != m_pContext) throw std::logic_error("wrong checkpoint");
  m_First = chk.m_Current;
}

void OutputStream::WriteField(const char* s) {
  if (s) WriteField(s, s + std::strlen(s));
}

InputStream& operator>>(InputStream& str, std::string& s) {
  s = str.ReadField().str();
  return str;
}

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr
