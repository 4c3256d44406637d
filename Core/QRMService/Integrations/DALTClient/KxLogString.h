#ifndef KXLOGSTRING_H
#define KXLOGSTRING_H

#include <cstddef>
#include <string>
#include <string_view>

class KxBStream;

// The log protocol's string: a u16 byte count, then the bytes.
namespace KxLogString {

constexpr std::size_t kMaxBytes = 65535;

// How many bytes of `text` go on the wire: all of them, or for a longer text
// the most that fit in kMaxBytes without splitting a UTF-8 character.
std::size_t WireLength(std::string_view text);
// Writes the count and the bytes; a longer text is cut to WireLength with a
// warning, so the count never wraps. Stream failures pass to the caller.
void Write(KxBStream& stream, std::string_view text);
// Reads the count and that many bytes into `text`; throws KxStreamException
// when the input ends first.
void Read(KxBStream& stream, std::string& text);

}  // namespace KxLogString

#endif
