#include "UrlsCommandBase.h"

#include <re2/re2.h>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <string>

const std::string UrlsCommandBase::urlRegex =
    R"kx(^(http|https|ftp)(:\/\/)(([a-z0-9]([a-z0-9\-_]{0,61}[a-z0-9])?\.)+([a-z0-9]{2,15}|(xn--[a-z0-9\-]{1,15}))|(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})|(([0-9a-f]{0,4}:){1,7}[0-9a-f]{1,4}|([0-9a-f]{1,4}:){1,8}:|([0-9a-f]{1,4}:){1,6}(:[0-9a-f]{0,4})|([0-9a-f]{1,4}:){1,5}(:[0-9a-f]{0,4}){1,2}|([0-9a-f]{1,4}:){1,4}(:[0-9a-f]{0,4}){1,3}|([0-9a-f]{1,4}:){1,3}(:[0-9a-f]{0,4}){1,4}|([0-9a-f]{1,4}:){1,2}(:[0-9a-f]{0,4}){1,5}|[0-9a-f]{1,4}:((:[0-9a-f]{1,4}){0,6})|:((:[0-9a-f]{1,4}){1,7}|:)))(:\d{1,5})?(\/[\S]*)?(\#[\S]*)?(\?[\S]*)?)kx";
const std::string UrlsCommandBase::s_protocols[3] = {"ftp", "http", "https"};
const uint16_t UrlsCommandBase::s_numProtocols = 3;

namespace {

// The pattern holds no back-reference, so an automaton decides the same
// language as a backtracking matcher, in time linear in the text and without
// recursion: a backtracking matcher ran out of stack on long dotted host
// names and then refused a valid URL. Latin-1: one byte is one character,
// as the pattern's classes see them.
RE2::Options UrlOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

}  // namespace

bool UrlsCommandBase::ValidUrl(const std::string& url) const {
  if (GetAction() == DELETE_URLS && url == "*") return true;
  // No URL holds a NUL byte nor any other control character (the automaton's
  // \s also leaves out the vertical tab).
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // Compiled once; afterwards only read, so request threads share it.
  static const RE2 s_urlExpression(urlRegex, UrlOptions());
  return s_urlExpression.ok() && RE2::FullMatch(url, s_urlExpression);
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
