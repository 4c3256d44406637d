#ifndef KSTR_PROTOCOLPARSER_INPUTSTREAM_H
#define KSTR_PROTOCOLPARSER_INPUTSTREAM_H

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "IntegerText.h"
#include "ParsingException.h"

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

// Character classes of the criterion text.
struct Match {
  bool (*m_Test)(char);
  bool operator()(char c) const { return m_Test(c); }
};
extern const Match IsSpace;     // blank, tab, NUL
extern const Match IsEol;       // CR, LF, NUL
extern const Match IsSafeChar;  // letters, digits and "~+-*$@&%?/:_."

// What the caller of a parse supplies: a sink for warnings and the choice
// of the compatibility mode for signatures. Called on the parsing thread.
class ParsingClient {
 public:
  virtual void OnWarning(const ParsingException& warning) const = 0;
  virtual bool PreParserCompatibility() const = 0;
  virtual ~ParsingClient() = default;
};

// One per parse; outlives every stream of it.
class ParsingContext {
 public:
  ParsingContext(const char* begin, const ParsingClient& client) : m_Begin(begin), m_Client(client) {}
  const char* GetStartOfInput() const { return m_Begin; }
  void OnWarning(const ParsingException& w) const { m_Client.OnWarning(w); }
  bool PreParserCompatibility() const { return m_Client.PreParserCompatibility(); }

 private:
  const char* m_Begin;
  const ParsingClient& m_Client;
};

// A view on the input bytes. Copies share the text; every field a read
// returns is a view into the same buffer (version 0). Reads that find
// malformed text throw ParsingException located in the input.
class InputStream {
 public:
  class Checkpoint {
   public:
    explicit Checkpoint(const InputStream& str) : m_Current(str.m_First), m_pContext(str.m_pContext) {}
    InputLocation GetLocation() const;

   private:
    friend class InputStream;
    const char* m_Current;
    const ParsingContext* m_pContext;
  };

  InputStream() = default;  // empty, without context
  InputStream(const char* first, const char* last, const ParsingContext& context)
      : m_First(first), m_Last(last), m_pContext(&context) {}

  void SkipWhiteSpace();
  bool Eof() const { return m_First == m_Last; }
  bool SkipChar(char c);
  bool SkipString(const char* str);
  bool Contain(char c);
  // Throws std::logic_error "NULL string" when nothing is left.
  char LeadingChar();
  int CompareTo(const char* data, bool ignore_case) const;

  InputStream ReadLine();
  InputStream ReadField();
  InputStream ReadField(const char* term);
  InputStream ReadField(const char* const* terms_first, const char* const* terms_last);
  InputStream ReadFieldWithSpaces();
  InputStream ReadComplexField(char left_brace, char right_brace);
  // The second part is an empty view without context when there is no '-'.
  std::pair<InputStream, InputStream> ReadRange();
  void EnsureNothingLeft();
  // Throws std::logic_error "wrong checkpoint" for another parse's checkpoint.
  void Reset(const Checkpoint& chk);

  int GetVersion() const { return m_Version; }
  void SetVersion(int version) { m_Version = version; }
  const char* begin() const { return m_First; }
  const char* end() const { return m_Last; }
  const ParsingContext& Context() const { return *m_pContext; }
  bool HasContext() const { return m_pContext != nullptr; }
  std::string str() const { return std::string(m_First, m_Last); }
  InputLocation Location() const;

 private:
  InputStream Sub(const char* first, const char* last) const { return InputStream(first, last, *m_pContext); }
  // Advances to the first character of `set` (or the end); returns the end
  // of the text before it without trailing blanks.
  const char* FindDelimiter(const char* set, bool withNul);

  const char* m_First = nullptr;
  const char* m_Last = nullptr;
  const ParsingContext* m_pContext = nullptr;
  int m_Version = 0;
};

// Appends text to a byte buffer; never rewrites what it held.
class OutputStream {
 public:
  explicit OutputStream(std::vector<unsigned char>& blob) : m_Blob(blob) {}
  void WriteChar(char c) { m_Blob.push_back(static_cast<unsigned char>(c)); }
  void WriteField(const char* first, const char* last) { m_Blob.insert(m_Blob.end(), first, last); }
  void WriteField(const std::string& s) { WriteField(s.data(), s.data() + s.size()); }
  void WriteField(const char* s);

 private:
  std::vector<unsigned char>& m_Blob;
};

// Reads one blank-delimited token as T in `radix`. Text that is not a
// number of T's range throws BadFieldContent where the read began; `val` is
// set only on success.
template <class T>
void ReadInteger(InputStream& str, T& val, int radix) {
  const InputStream::Checkpoint start(str);
  const std::string text = str.ReadField().str();
  try {
    val = kstr::StringToInteger<T, char>(text, radix);
  } catch (const std::invalid_argument&) {
    throw ParsingException(ParsingException::BadFieldContent, start.GetLocation());
  }
}

InputStream& operator>>(InputStream& str, std::string& s);

template <class T>
  requires std::is_integral_v<T>
OutputStream& operator<<(OutputStream& out, const T& value) {
  out.WriteField(kstr::IntegerToString<char, T>(value, 10));
  return out;
}

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr

#endif
