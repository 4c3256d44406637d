#ifndef KSTR_INTEGERTEXT_H
#define KSTR_INTEGERTEXT_H

#include <charconv>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace kstr {

// Converts the whole of `text` to T in base `radix` (2 to 36). Accepts an
// optional leading '-' for signed types only; no blanks, no '+', no "0x"
// prefix. Throws std::invalid_argument for text that is not such a number
// and for a value outside T's range, so callers have one error to handle.
template <class T, class Ch>
T StringToInteger(const std::basic_string<Ch>& text, int radix) {
  static_assert(std::is_integral_v<T>, "integers only");
  static_assert(std::is_same_v<Ch, char>, "single-byte text only");
  if (radix < 2 || radix > 36) throw std::invalid_argument("StringToInteger: bad radix");
  const char* first = text.data();
  const char* last = first + text.size();
  if (first == last) throw std::invalid_argument("StringToInteger: empty text");
  if (std::is_unsigned_v<T> && *first == '-') throw std::invalid_argument("StringToInteger: not a number: " + text);
  T value{};
  const std::from_chars_result r = std::from_chars(first, last, value, radix);
  if (r.ec == std::errc::result_out_of_range) throw std::invalid_argument("StringToInteger: out of range: " + text);
  if (r.ec != std::errc() || r.ptr != last) throw std::invalid_argument("StringToInteger: not a number: " + text);
  return value;
}

// `value` in base `radix` (2 to 36): plain digits, lower-case letters, a
// leading '-' for negative values, no prefix.
template <class Ch, class T>
std::basic_string<Ch> IntegerToString(T value, int radix) {
  static_assert(std::is_integral_v<T>, "integers only");
  static_assert(std::is_same_v<Ch, char>, "single-byte text only");
  if (radix < 2 || radix > 36) throw std::invalid_argument("IntegerToString: bad radix");
  char buf[72];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value, radix);
  return std::string(buf, r.ptr);
}

// Appends `value` in decimal to `out`, without a temporary string: for
// texts built on every request into a buffer that keeps its storage.
template <class T>
void AppendDecimal(std::string& out, T value) {
  static_assert(std::is_integral_v<T>, "integers only");
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace kstr

#endif
