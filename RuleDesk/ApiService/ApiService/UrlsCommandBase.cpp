#include "UrlsCommandBase.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <string>

#include "KxRegEx.h"

const std::string UrlsCommandBase::urlRegex =
    R"kx(^(http|https|ftp)(:\/\/)(([a-z0-9]([a-z0-9\-_]{0,61}[a-z0-9])?\.)+([a-z0-9]{2,15}|(xn--[a-z0-9\-]{1,15}))|(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})|(([0-9a-f]{0,4}:){1,7}[0-9a-f]{1,4}|([0-9a-f]{1,4}:){1,8}:|([0-9a-f]{1,4}:){1,6}(:[0-9a-f]{0,4})|([0-9a-f]{1,4}:){1,5}(:[0-9a-f]{0,4}){1,2}|([0-9a-f]{1,4}:){1,4}(:[0-9a-f]{0,4}){1,3}|([0-9a-f]{1,4}:){1,3}(:[0-9a-f]{0,4}){1,4}|([0-9a-f]{1,4}:){1,2}(:[0-9a-f]{0,4}){1,5}|[0-9a-f]{1,4}:((:[0-9a-f]{1,4}){0,6})|:((:[0-9a-f]{1,4}){1,7}|:)))(:\d{1,5})?(\/[\S]*)?(\#[\S]*)?(\?[\S]*)?)kx";
const std::string UrlsCommandBase::s_protocols[3] = {"ftp", "http", "https"};
const uint16_t UrlsCommandBase::s_numProtocols = 3;

bool UrlsCommandBase::ValidUrl(const std::string& url) const {
  if (GetAction() == DELETE_URLS && url == "*") return true;
  // The expression sees the text only up to a NUL byte; no URL holds one,
  // nor any other control character.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // Compiled once; afterwards only read, so request threads share it.
  static const KxRegEx s_urlExpression(urlRegex, true, false);
  return s_urlExpression.Match(url);
}

void UrlsCommandBase::AddUrl(const std::string& url) {
  std::string text = url;
  boost::algorithm::trim_right(text);
  boost::algorithm::trim_left(text);
  boost::algorithm::trim_right_if(text, boost::algorithm::is_any_of("/\\"));
  boost::algorithm::to_lower(text);
  if (ValidUrl(text)) {
    m_urls.push_back(text);
    ++m_requested;
    return;
  }
  for (uint16_t i = 0; i < s_numProtocols; ++i) {
    const std::string withProtocol = s_protocols[i] + "://" + text;
    if (!ValidUrl(withProtocol)) {
      RecordRejected("Invalid URL format for: ", text);
      return;
    }
    m_urls.push_back(withProtocol);
  }
  ++m_requested;
}
