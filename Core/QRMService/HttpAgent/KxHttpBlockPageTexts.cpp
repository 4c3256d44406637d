// The block reason, categorisation reason and more-information texts.

#include <algorithm>
#include <ctime>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "Clock.h"
#include "KxBStream.h"
#include "KxCategoryAgent.h"
#include "KxDate.h"
#include "KxDnsCache.h"
#include "KxException.h"
#include "KxFileTypes.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpMoreBlockInfo.h"
#include "KxHttpPageFunctions.h"
#include "KxIString.h"
#include "KxPolicyAgent.h"
#include "KxTime.h"
#include "KxTimePeriod.h"
#include "KxUTF8String.h"
#include "KxUrl.h"
#include "KxUser.h"

namespace KxHttpBlockPageTextsFile {

// Writes the wording of a block page that depends on why the request was blocked. HandleTextToken
// picks a handler by token name, and the handlers mostly choose a message by logging disposition
// and fill its placeholders through formatString. handleMoreInfo passes on to handleContQuotaTime
// when the text depends on the next permitted time; that method asks the policy agent and writes
// to the stream itself. Values are escaped as they are filled in, but message text is not.
// m_quotaTimeRemaining has to be set beforehand, since it decides which quota wording appears.
typedef std::vector<std::pair<std::string, std::string>> Values;

// For these four dispositions handleContQuotaTime disregards a CONTINUE or QUOTA blocking mode. A
// file type blocked under QUOTA, for instance, gets the plain MSG_CATEGORY_BLOCK wording.
bool OptionsExcluded(const KxDisposition& d) {
  const auto code = d.GetLoggingDisposition();
  return code == KxDisposition::NETWORK_BANDWIDTH_BLOCKED || code == KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED ||
         code == KxDisposition::FILE_TYPE_BLOCKED || code == KxDisposition::CLOUD_APPLICATION_BLOCKED;
}

// A wide strftime of `moment` as UTF-8.
std::string FormatWide(const wchar_t* format, const std::tm& moment) {
  wchar_t buffer[101] = {0};
  // wcsftime returns 0 when the result does not fit, and the string built from n characters is
  // then empty rather than cut short.
  const std::size_t n = std::wcsftime(buffer, 100, format, &moment);
  std::string out;
  KxIString::WideToUTF8(KxWString(buffer, n), out);
  return out;
}

// `text` without the clause that holds its "<DAY>" and "<TIME>": from the
// comma before them to their sentence's full stop (kept), or, when that
// sentence has no comma before them, the whole sentence.
std::string WithoutTimeClause(const std::string& text) {
  const std::size_t day = text.find("<DAY>"), time = text.find("<TIME>");
  // npos is the largest size_t, so the minimum is the placeholder that is present, or npos only
  // when both are absent.
  const std::size_t first = std::min(day, time);
  if (first == std::string::npos) return text;
  std::size_t last = first;
  // rfind, plus the placeholder's length, moves last just past the final occurrence, so a full
  // stop is looked for only after every placeholder.
  if (day != std::string::npos) last = std::max(last, text.rfind("<DAY>") + 5);
  if (time != std::string::npos) last = std::max(last, text.rfind("<TIME>") + 6);
  // The sentence starts after the nearest ". " that ends before the placeholder. The test for
  // first < 2 keeps the unsigned subtraction from wrapping round.
  const std::size_t previous = first < 2 ? std::string::npos : text.rfind(". ", first - 2);
  const std::size_t sentence = previous == std::string::npos ? 0 : previous + 2;
  const std::size_t stop = text.find('.', last);
  const std::size_t comma = text.rfind(',', first);
  // A comma from an earlier sentence does not count. "Go on now, or wait until <DAY> at <TIME>.
  // Ask." is cut at its comma and resumes at the full stop, giving "Go on now. Ask."
  if (comma != std::string::npos && comma >= sentence) {
    return text.substr(0, comma) + (stop == std::string::npos ? "" : text.substr(stop));
  }
  // Without a usable comma the whole sentence goes, with the blanks after it. In "Blocked. Free on
  // <DAY> at <TIME>. Ask." the sentence starts at 9, so "Blocked. " and "Ask." are joined. When
  // the removed sentence was the last, the loop below trims the blank left at the end.
  std::size_t after = stop == std::string::npos ? text.size() : stop + 1;
  while (after < text.size() && text[after] == ' ') ++after;
  std::string out = text.substr(0, sentence) + text.substr(after);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace KxHttpBlockPageTextsFile


// Replaces every occurrence of each placeholder with its escaped value. A placeholder must not be
// empty, as find would then match for ever. Pass raw values here, because one that is already
// escaped would be escaped twice.
std::string KxHttpBlockPageHandler::formatString(const std::string& text, const KxHttpBlockPageTextsFile::Values& values) {
  std::string out = text;
  for (const auto& [placeholder, value] : values) {
    const std::string escaped = HtmlEscape(value);
    std::size_t at = out.find(placeholder);
    while (at != std::string::npos) {
      out.replace(at, placeholder.size(), escaped);
      // Resuming behind the inserted value keeps a value that contains its own placeholder from
      // being expanded again without end.
      at = out.find(placeholder, at + escaped.size());
    }
  }
  return out;
}

// Returns false, with nothing written, for a token it does not know; handleToken then writes the
// token itself to the page.
bool KxHttpBlockPageHandler::HandleTextToken(const std::string& token, const KxBlockEntry& entry,
                                             KxHttpRequest& request, KxBStream& stream, bool acceptsWmlContent) {
  if (token == "*KX_BLOCKREASON*") {
    handleBlockReason(entry, stream);
  } else if (token == "*KX_STATIC_BLOCKREASON*") {
    handleStaticBlockReason(entry, stream);
  } else if (token == "*KX_MOREINFO*") {
    handleMoreInfo(entry, stream, acceptsWmlContent);
  } else if (token == "*KX_POLICYINFO*") {
    KxHttpAgent* agent = KxHttpAgent::itself();
    if (agent != nullptr && agent->GetMoreBlockInfo() != nullptr) {
      agent->GetMoreBlockInfo()->sendPolicyInfo(request, stream, entry);
    }
    stream.Flush();
  } else {
    return false;
  }
  return true;
}

void KxHttpBlockPageHandler::handleBlockReason(const KxBlockEntry& entry, KxBStream& stream) {
  const KxDisposition& disp = entry.GetDisposition();
  const std::string category = GetCategoryName(disp.GetBlockCategory(), entry.GetUrl());
  // This text is already escaped, so the cases below join it to other messages and never pass it
  // through formatString again. Where the name itself is needed as a value, they use the raw
  // category.
  const std::string categoryText = formatString(m_messageFile.Get(MSG_CATEGORY), {{"<CATEGORY>", category}});
  std::string out;
  switch (disp.GetLoggingDisposition()) {
    case KxDisposition::CATEGORY_BLOCKED:
    case KxDisposition::CATEGORY_BLOCKED_CUSTOM_DENY:
    case KxDisposition::PASSWORD_OVERRIDE_PAGE_RETURNED:
    case KxDisposition::CONTINUE_USER_BLOCKED:
    case KxDisposition::QUOTA_USER_BLOCKED:
    case KxDisposition::SECURITY_OVERRIDE_BLOCKED:
      out = categoryText;
      break;
    case KxDisposition::ALWAYS_BLOCKED:
      out = m_messageFile.Get(MSG_ALWAYS_BLOCKED);
      break;
    case KxDisposition::PERMIT_LIST_ONLY:
      out = m_messageFile.Get(MSG_PERMIT_LIST);
      break;
    case KxDisposition::KEYWORD_BLOCKED:
      out = categoryText + " " + formatString(m_messageFile.Get(MSG_KEYWORD), {{"<KEYWORD>", disp.GetKeyword()}});
      break;
    case KxDisposition::NETWORK_BANDWIDTH_BLOCKED:
    case KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED: {
      // Only when the protocol category decided the block does category hold a protocol name,
      // because GetCategoryName then returns the URL's protocol. In the other bandwidth cases the
      // general MSG_INTERNET wording stands in.
      const bool byProtocol = disp.GetLoggingDisposition() == KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED &&
                              disp.GetBlockCategory().getNumber() == KxCategoryAgent::s_protocolCatNumber;
      const std::string protocol = byProtocol ? category : m_messageFile.Get(MSG_INTERNET);
      out = categoryText + " " + formatString(m_messageFile.Get(MSG_BANDWIDTH), {{"<PROTOCOL>", protocol}});
      break;
    }
    case KxDisposition::FILE_TYPE_BLOCKED: {
      const KxFileTypes& types = KxFileTypes::Instance();
      // A nonzero TFT code takes precedence and is first turned into a file type id; with 0 the
      // disposition's own file type is used.
      const int id = disp.GetBlockedByTFTCode() != 0
                         ? types.GetFileTypeId(static_cast<std::int16_t>(disp.GetBlockedByTFTCode()))
                         : disp.GetFileType();
      out = categoryText + " " +
            formatString(m_messageFile.Get(MSG_FILE_TYPE), {{"<FILETYPE>", makeString(types.GetFileType(id))}});
      break;
    }
    case KxDisposition::PROTO_BLOCKED:
      out = formatString(m_messageFile.Get(MSG_PROTOCOL_BLOCKED), {{"<PROTOCOL>", KxUrl(entry.GetUrl()).getProtocol()}});
      break;
    case KxDisposition::BLOCKED_BY_POLICY_EXCEPTION:
      out = m_messageFile.Get(MSG_POLICY_EXCEPTION_BLOCKED);
      break;
    case KxDisposition::CLOUD_APPLICATION_BLOCKED:
      out = m_messageFile.Get(MSG_CLOUD_APP_REASON);
      break;
    // A disposition without a case leaves out empty, so the token disappears from the page.
    default:
      break;
  }
  stream << ToCharset(out, m_blockPageCharSet);
}

void KxHttpBlockPageHandler::handleStaticBlockReason(const KxBlockEntry& entry, KxBStream& stream) {
  const unsigned reason = entry.GetDisposition().GetBlockCategory().getReason();
  // Reasons 1 .. 11 have messages 52 .. 62; anything else is "none".
  const int number = (reason >= 1 && reason <= 11) ? static_cast<int>(51 + reason) : MSG_CAT_REASON_NONE;
  stream << m_messageFile.Get(number);
}

// The order of the tests matters: bandwidth and cloud blocks are settled before the password
// override, and the override before the quota. Where handleContQuotaTime is called it has already
// written its text, and out stays empty.
void KxHttpBlockPageHandler::handleMoreInfo(const KxBlockEntry& entry, KxBStream& stream, bool acceptsWmlContent) {
  const KxDisposition& disp = entry.GetDisposition();
  const auto code = disp.GetLoggingDisposition();
  const KxBlockResponse& response = disp.GetBlockResponse();
  const bool protocolCategory = disp.GetBlockCategory().getNumber() == KxCategoryAgent::s_protocolCatNumber;
  std::string out;
  if (code == KxDisposition::NETWORK_BANDWIDTH_BLOCKED) {
    out = formatString(m_messageFile.Get(MSG_NETWORK_BANDWIDTH_MORE_INFO),
                       {{"<CURRENT>", std::to_string(std::min(disp.GetNetworkBandwidth(), 100))},
                        {"<LIMIT>", std::to_string(response.NetworkBandwidth())}});
  } else if (code == KxDisposition::PROTOCOL_BANDWIDTH_BLOCKED) {
    out = formatString(
        m_messageFile.Get(MSG_PROTOCOL_BANDWIDTH_MORE_INFO),
        {{"<CURRENT>", std::to_string(std::min(disp.GetProtocolBandwidth(), 100))},
         {"<LIMIT>", std::to_string(response.ProtocolBandwidth())},
         {"<PROTOCOL>", protocolCategory ? KxUrl(entry.GetUrl()).getProtocol() : m_messageFile.Get(MSG_INTERNET)}});
  } else if (code == KxDisposition::CLOUD_APPLICATION_BLOCKED) {
    out = m_messageFile.Get(MSG_CLOUD_APP_BLOCKED) + "\r\n";
  } else if (entry.GetPasswordOverrideOn()) {
    // A client that accepts WML gets no text about password access.
    if (!acceptsWmlContent) out = m_messageFile.Get(MSG_PASSWORD_ACCESS) + "\r\n";
  } else if (response.BlockingMode() == KxPolicyDefs::QUOTA && code == KxDisposition::FILE_TYPE_BLOCKED) {
    // This test comes before the one on the remaining quota, so a file type block shows the next
    // permitted time even when quota minutes are left.
    handleContQuotaTime(entry, stream);
  } else if (response.BlockingMode() == KxPolicyDefs::QUOTA && m_quotaTimeRemaining > 0) {
    out = m_messageFile.Get(MSG_QUOTA_ACCESS) + "\r\n";
  } else if (code == KxDisposition::BLOCKED_BY_POLICY_EXCEPTION) {
    out = m_messageFile.Get(MSG_POLICY_EXCEPTION_BLOCKED) + "\r\n";
  } else {
    handleContQuotaTime(entry, stream);
  }
  stream << ToCharset(out, m_blockPageCharSet);
  stream.Flush();
}

void KxHttpBlockPageHandler::handleContQuotaTime(const KxBlockEntry& entry, KxBStream& stream) {
  const KxUser user(makeWideString(entry.GetUsername()));
  KxUrl url(entry.GetUrl());
  // A copy, since the policy call is given the disposition itself and the mode and block flag are
  // read from it afterwards.
  KxDisposition disp = entry.GetDisposition();
  try {
    url.setIpAddress(KxDnsCache::Itself().GetOneIP(url.getHostname(), false));
  } catch (const std::exception&) {
    // A failed lookup is only reported; the policy is then asked with a URL whose address was not
    // set here.
    SendBlockPageEvent("Exception caught in KxHttpBlockPageHandler::setUrlIP()");
  }
  // This initial value stands when there is no policy agent to ask.
  KxTimePeriod next(0, 0, 0, -1);
  KxPolicyAgent* policy = KxPolicyAgent::itself();
  KxDate date;
  KxTime time;
  KxDate::Now(date, time);
  if (policy != nullptr) {
    next = policy->getNextOkTime(user, entry.GetSourceIP(), entry.GetCategories(), url, disp, date.GetDayOfWeek(),
                                 time);
  }
  // All bits set is the mark for "no permitted time"; it must be tested before the seconds are
  // split into day and hour.
  bool never = next.Seconds() == 0xFFFFFFFFu;
  const auto mode = disp.GetBlockResponse().BlockingMode();
  const bool blocked = disp.GetBlockRequest() && !KxHttpBlockPageTextsFile::OptionsExcluded(disp);
  const bool continueApplies = blocked && mode == KxPolicyDefs::CONTINUE;
  const bool quotaApplies = blocked && mode == KxPolicyDefs::QUOTA;
  // A continue block is let past this point, because the user can still go on by hand even if no
  // time is ever permitted.
  if (never && !continueApplies) {
    stream << ToCharset(m_messageFile.Get(MSG_ALWAYS_BLOCK) + "\r\n", m_blockPageCharSet);
    return;
  }
  if (continueApplies && policy != nullptr) {
    // The next permitted slot of a continue block is the current one, whose
    // start is past and which prompts: the page offers a later slot that
    // lets the site through without a prompt.
    KxDisposition copy = entry.GetDisposition();
    next = policy->getNextPromptFreeTime(user, entry.GetSourceIP(), entry.GetCategories(), url, copy,
                                         date.GetDayOfWeek(), time);
    never = next.Seconds() == 0xFFFFFFFFu;
  }
  if (never) {
    // A continue page with no such time in the coming week: the user may
    // continue now, and there is no time to offer, so the message's clause
    // for it goes.
    stream << ToCharset(KxHttpBlockPageTextsFile::WithoutTimeClause(m_messageFile.Get(MSG_CONTINUE)),
                        m_blockPageCharSet);
    return;
  }
  const int number = continueApplies ? MSG_CONTINUE : (quotaApplies ? MSG_CATEGORY_BLOCK_QUOTA : MSG_CATEGORY_BLOCK);
  std::string dayText, timeText;
  {
    const std::time_t now = kstr::Clock::Time();
    std::tm moment{};
    gmtime_r(&now, &moment);
    // The seconds count from the start of Sunday, to match tm_wday. 207000 is 2 days, 9 hours and
    // 30 minutes, so Tuesday 9:30.
    const std::uint32_t s = next.Seconds();
    const int days = static_cast<int>(s / 86400), hours = static_cast<int>((s % 86400) / 3600),
              minutes = static_cast<int>((s % 3600) / 60);
    // Days ahead to the wanted weekday. For Tuesday (2) seen from Wednesday (3) this is -1, raised
    // to 6.
    int forward = days - moment.tm_wday;
    if (days < moment.tm_wday) forward += 7;
    moment.tm_mday += forward;
    moment.tm_hour = hours;
    moment.tm_min = minutes;
    moment.tm_sec = 0;
    moment.tm_isdst = 0;
    // timegm carries a day past the end of the month into the next one, and the second gmtime_r
    // fills in the weekday that "%A" needs. Working in UTC keeps daylight saving from shifting the
    // hour.
    const std::time_t normal = timegm(&moment);
    gmtime_r(&normal, &moment);
    timeText = KxHttpBlockPageTextsFile::FormatWide(L"%X", moment);
    // Drops the leading zero of the hour: "09:30:00" becomes "9:30:00" and "00:15:00" becomes
    // "0:15:00".
    if (timeText.size() > 1 && timeText[0] == '0' && timeText[1] >= '0' && timeText[1] <= '9') timeText.erase(0, 1);
    dayText = KxHttpBlockPageTextsFile::FormatWide(L"%A", moment);
  }
  stream << ToCharset(formatString(m_messageFile.Get(number), {{"<DAY>", dayText}, {"<TIME>", timeText}}),
                      m_blockPageCharSet);
}
