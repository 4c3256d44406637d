#ifndef KSTR_PROTOCOLPARSER_PARSINGEXCEPTION_H
#define KSTR_PROTOCOLPARSER_PARSINGEXCEPTION_H

#include <cstddef>
#include <exception>
#include <ostream>

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

class InputStream;

// A 1-based position in the input: character, line and column. A line ends
// at CR LF (counted once), a lone CR, a lone LF or a NUL.
class InputLocation {
 public:
  InputLocation() = default;
  InputLocation(std::size_t charPos, std::size_t line, std::size_t linePos)
      : m_CharPos(charPos), m_Line(line), m_LinePos(linePos) {}
  // The location of `pos` in the input starting at `begin`.
  static InputLocation Of(const char* begin, const char* pos);

  std::size_t CharPosition() const { return m_CharPos; }
  std::size_t Line() const { return m_Line; }
  std::size_t LinePosition() const { return m_LinePos; }

 private:
  std::size_t m_CharPos = 1;
  std::size_t m_Line = 1;
  std::size_t m_LinePos = 1;
};

// Malformed criterion text. what() is std::exception's; the description is
// the printed form (operator<<).
class ParsingException : public std::exception {
 public:
  enum Type : unsigned {
    UnexpectedData = 1,
    MissingField = 2,
    NoClosingBracket = 3,
    MissingRange = 4,
    SpaceInSignature = 5,
    EmptyList = 0x4001,
    UnsupportedVersion = 0x4002,
    BadFieldContent = 0x4003,
  };
  struct Category {
    enum Type : unsigned { Syntax = 0, Semantics = 0x4000, Reserved1 = 0x8000, Reserved2 = 0xC000, Mask = 0xC000 };
  };

  ParsingException(Type type, const InputLocation& location) : m_Type(type), m_Location(location) {}
  // Located at the stream's current position.
  ParsingException(Type type, const InputStream& str);

  Type GetType() const { return m_Type; }
  Category::Type GetCategory() const {
    return static_cast<Category::Type>(static_cast<unsigned>(m_Type) & static_cast<unsigned>(Category::Mask));
  }
  const InputLocation& GetLocation() const { return m_Location; }

 private:
  Type m_Type;
  InputLocation m_Location;
};

// "(line,col) : error ERRtttt: <category> error: <description>\n".
std::ostream& operator<<(std::ostream& os, const ParsingException& e);

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr

#endif
