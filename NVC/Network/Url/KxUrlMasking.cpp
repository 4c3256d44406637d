#include "KxUrlMasking.h"

#include <cctype>

std::string KxMaskUrlPassword(const std::string& text) {
  const std::string::size_type sep = text.find("://");
  if (sep == std::string::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return text;
  for (std::string::size_type i = 1; i < sep; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return text;
  }
  const std::string::size_type authority = sep + 3;
  std::string::size_type authorityEnd = text.find_first_of("/?#", authority);
  if (authorityEnd == std::string::npos) authorityEnd = text.size();
  // The last '@' of the authority ends the user information.
  const std::string::size_type at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < authority) return text;
  const std::string::size_type colon = text.find(':', authority);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "****" + text.substr(at);
}
