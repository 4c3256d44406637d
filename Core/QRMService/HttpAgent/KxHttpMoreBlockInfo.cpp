/*
 * Serves the "more information" page and writes the policy explanation hidden in it as an HTML
 * comment. handleRequest sends the header and lets the template engine render the page;
 * sendPolicyInfo combines the block entry with what the policy and role agents report about the
 * user and address. Its sentences come from the numbered message file, with placeholders filled by
 * names that were stripped of role prefixes, escaped and converted to the page character set.
 * Counters record explanations and empty target lists for the diagnostic reports.
 */
#include "KxHttpMoreBlockInfo.h"

#include <ostream>
#include <string>
#include <utility>

#include "KxBStream.h"
#include "KxBasicMessageFile.h"
#include "KxDiagManager.h"
#include "KxException.h"
#include "KxHttpAgent.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpPageFunctions.h"
#include "KxHttpRequest.h"
#include "KxIString.h"
#include "KxInspector.h"
#include "KxPolicyAgent.h"
#include "KxPolicyBlockInfo.h"
#include "KxPolicyDefs.h"
#include "KxPolicySetData.h"
#include "KxRoleAgent.h"
#include "KxTimeAndDate.h"
#include "KxUTF8String.h"
#include "KxUser.h"

namespace KxHttpMoreBlockInfoFile {

const char* const kInspectName = "FilteringService.BlockPages.HttpMoreBlockInfo";
const char* const kModule = "HttpMoreBlockInfo";
const char* const kNoTargets = "Error : targets.size() <= 0";

// The values are the numbers under which the texts stand in the message file, so they must match
// that file. The category reasons, 51 to 62, are reached through m_catReasonMap instead.
enum Message {
  MSG_USER_LABEL = 13,
  MSG_ADDRESS_LABEL = 14,
  MSG_TIME_LABEL = 15,
  MSG_NO_POLICY = 17,
  MSG_DEFAULT_POLICY = 18,
  MSG_USER_POLICY = 19,
  MSG_USER_NO_TARGET = 20,
  MSG_IP_POLICY = 21,
  MSG_IP_NO_TARGET = 22,
  MSG_GROUPS_RESTRICTIVE = 23,
  MSG_GROUPS = 24,
  MSG_GROUP_POLICY = 25,
  MSG_GROUP_NO_TARGET = 26,
  MSG_NETWORK_POLICY = 27,
  MSG_NETWORK_NO_TARGET = 28,
  MSG_DOMAIN_POLICY = 35,
  MSG_DOMAIN_NO_TARGET = 36,
  MSG_DOMAINS = 37,
  MSG_ROLE = 49,
  MSG_CATEGORY_REASON = 50,
  MSG_EXCEPTION = 68,
};

// The first `placeholder` of `text` replaced by `value`.
std::string Substitute(std::string text, const std::string& placeholder, const std::string& value) {
  // One search only: a second occurrence stays in the text, and the inserted value is not scanned
  // again. A text without the placeholder comes back unchanged.
  const std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

// `name` without a leading "role-<digits>**".
KxWString WithoutRolePrefix(const KxWString& name) {
  const KxWString prefix = L"role-";
  if (name.compare(0, prefix.size(), prefix) != 0) return name;
  std::size_t i = prefix.size();
  const std::size_t digits = i;
  while (i < name.size() && name[i] >= L'0' && name[i] <= L'9') ++i;
  // At least one digit and both asterisks are required, otherwise the name is kept whole. For
  // "role-12**P3" the digits end at index 7 and the rest from index 9, "P3", is returned;
  // "role-**P3" stays as it is.
  if (i == digits || name.compare(i, 2, L"**") != 0) return name;
  return name.substr(i + 2);
}

}  // namespace KxHttpMoreBlockInfoFile

KxHttpMoreBlockInfo::KxHttpMoreBlockInfo() : m_logger("FilteringService.BlockPages") {
  // Reasons 0 to 11 map to messages 51 to 62, so reason 8 gives message 59. Key 11 is also the one
  // sendPolicyInfo picks for cloud application blocks.
  for (std::uint16_t reason = 0; reason <= 11; ++reason) m_catReasonMap[reason] = 51 + reason;
  kstr::diag::KxDiagManager::AddInspectable(KxHttpMoreBlockInfoFile::kInspectName, this);
}

KxHttpMoreBlockInfo::~KxHttpMoreBlockInfo() {
  kstr::diag::KxDiagManager::RemoveInspectable(KxHttpMoreBlockInfoFile::kInspectName, this);
}

void KxHttpMoreBlockInfo::handleRequest(KxHttpRequest& request, KxBStream& out) {
  const char* module = KxHttpMoreBlockInfoFile::kModule;
  ++m_totalRequests;
  KxHttpAgent::Trace(module, "Entry", __FILE__, __LINE__);
  request.trace(module);
  try {
    // The header goes out before the template is rendered, so a later exception can only cut the
    // page short and no longer change the status.
    GetOKHeader(out);
    KxHttpBlockPageHandler::Itself().sendPageParts(KxHttpBlockPageHandler::MOREINFO_KEY, request, out);
  } catch (const KxException&) {
    // The answer ends where it stands.
  }
  KxHttpAgent::Trace(module, "Exit", __FILE__, __LINE__);
}

void KxHttpMoreBlockInfo::sendPolicyInfo(KxHttpRequest& request, KxBStream& out, const KxBlockEntry& entry) {
  using namespace KxHttpMoreBlockInfoFile;
  (void)request;
  KxBasicMessageFile messages = KxHttpBlockPageHandler::Itself().GetMessageFile();
  const KxUser user(makeWideString(entry.GetUsername()));
  KxHttpAgent::Trace(kModule, "sendPolicyInfo Entry", __FILE__, __LINE__);
  ++m_totalPolicyInfo;

  KxPolicyBlockInfo info;
  // Without a policy agent `info` keeps its default-constructed state, and the explanation is
  // still written from that.
  if (KxPolicyAgent* agent = KxPolicyAgent::itself()) agent->getPolicyBlockInfo(user, entry.GetSourceIP(), info);
  const KxPolicyBlockInfo::targetList_t& targets = info.GetTargets();
  const KxDisposition& disp = entry.GetDisposition();

  // From here to the closing mark, names must pass through Shown or ShownPolicy: a raw "-->" in a
  // user or group name would end the comment early and put the rest on the page.
  out << "\r\n<!--\r\n";
  out << "\t" << messages.Get(MSG_USER_LABEL) << " " << Shown(user.getPath()) << " "
      << messages.Get(MSG_ADDRESS_LABEL) << " " << entry.GetSourceIP().ToString() << " "
      << messages.Get(MSG_TIME_LABEL) << " "
      << KxHttpBlockPageHandler::ToCharset(KxTimeAndDate::Now().FormatLocaltime("%H:%M"),
                                           KxHttpBlockPageHandler::Itself().getBlockPageCharSet())
      << "\n";

  out << "\t";
  // A policy exception takes precedence over the target type. Its name is the policy detail if
  // there is one, else the policy of the first target, else empty, which still prints the message.
  if (disp.GetLoggingDisposition() == KxDisposition::BLOCKED_BY_POLICY_EXCEPTION) {
    std::string name;
    if (!disp.GetPolicyDetail().empty()) {
      name = Shown(makeWideString(disp.GetPolicyDetail()));
    } else if (!targets.empty()) {
      name = ShownPolicy(targets.front().policyName);
    }
    out << Substitute(messages.Get(MSG_EXCEPTION), "<POLICYNAME>", name);
  } else {
    // The message for an empty list, and the counter it raises (none for domains).
    auto noTargets = [&](int message, std::atomic<std::uint32_t>* counter) {
      out << messages.Get(message);
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, kNoTargets);
      if (counter != nullptr) ++*counter;
    };
    auto firstPolicy = [&](int message) {
      // Reads the front of the list, so each case below tests for an empty list before calling it.
      return Substitute(messages.Get(message), "<POLICYNAME>", ShownPolicy(targets.front().policyName));
    };
    auto list = [&](int message) {
      // Each row ends with a line break and the role line starts with one, so a list is followed
      // by an empty line.
      out << messages.Get(message) << "\n";
      for (const auto& target : targets) {
        out << "\t" << Shown(target.targetName) << ": " << ShownPolicy(target.policyName) << "\n";
      }
    };
    // There is no default case: a type outside these leaves the explanation line empty, while the
    // role and reason lines still follow.
    switch (info.GetTargetType()) {
      case KxPolicyBlockInfo::TARGET_NONE:
        out << messages.Get(MSG_NO_POLICY);
        break;
      case KxPolicyBlockInfo::TARGET_DEFAULT:
        out << messages.Get(MSG_DEFAULT_POLICY);
        break;
      case KxPolicyBlockInfo::TARGET_USER:
        if (targets.empty()) noTargets(MSG_USER_NO_TARGET, &m_noUserPolicyAssignment);
        else out << firstPolicy(MSG_USER_POLICY);
        break;
      case KxPolicyBlockInfo::TARGET_IP:
        if (targets.empty()) noTargets(MSG_IP_NO_TARGET, &m_noWorkstationPolicyAssignment);
        else out << firstPolicy(MSG_IP_POLICY);
        break;
      case KxPolicyBlockInfo::TARGET_NETWORK:
        if (targets.empty()) {
          // An empty network list raises the same counter as an empty user list; only the message
          // tells them apart.
          noTargets(MSG_NETWORK_NO_TARGET, &m_noUserPolicyAssignment);
        } else {
          // The policy name goes in first. It is already escaped, so it cannot contain a literal
          // "<NETWORK>" that the second substitution would hit.
          out << Substitute(firstPolicy(MSG_NETWORK_POLICY), "<NETWORK>", Shown(targets.front().targetName));
        }
        break;
      case KxPolicyBlockInfo::TARGET_GROUP: {
        // Read for every group explanation; throws when the policy data went away.
        const bool restrictive = KxPolicyAgent::itself() != nullptr &&
                                 KxPolicyAgent::itself()->getData().GetUseMoreRestrictiveBlocking();
        if (targets.empty()) {
          noTargets(MSG_GROUP_NO_TARGET, &m_noGroupPolicyAssignment);
        } else if (targets.size() == 1) {
          out << Substitute(firstPolicy(MSG_GROUP_POLICY), "<GROUP>", Shown(targets.front().targetName));
        } else {
          list(restrictive ? MSG_GROUPS_RESTRICTIVE : MSG_GROUPS);
        }
        break;
      }
      case KxPolicyBlockInfo::TARGET_DOMAIN:
        if (targets.empty()) {
          noTargets(MSG_DOMAIN_NO_TARGET, nullptr);
        } else if (targets.size() == 1) {
          out << Substitute(firstPolicy(MSG_DOMAIN_POLICY), "<DOMAIN>", Shown(targets.front().targetName));
        } else {
          list(MSG_DOMAINS);
        }
        break;
    }
  }

  std::string role = messages.Get(MSG_ROLE);
  // The agent is asked only when the text has a place for the role, which saves the lookup for
  // message files that leave it out. Without an agent the placeholder becomes empty.
  if (role.find("<ROLENAME>") != std::string::npos) {
    std::string name;
    if (KxRoleAgent* roles = KxRoleAgent::itself()) {
      name = Shown(roles->GetRoleName(roles->lookup(entry.GetSourceIP(), user)));
    }
    role = Substitute(role, "<ROLENAME>", name);
  }
  out << "\n\t" << role;

  std::string reason = messages.Get(MSG_CATEGORY_REASON);
  if (reason.find("<CATEGORYREASON>") != std::string::npos) {
    // The cloud application mode overrides the category's own reason: a category with reason 1
    // then shows message 62 instead of 52.
    const std::uint16_t key = disp.GetBlockResponse().BlockingMode() == KxPolicyDefs::CLOUDAPP_BLOCK
                                  ? 11
                                  : disp.GetBlockCategory().getReason();
    auto it = m_catReasonMap.find(key);
    // A reason missing from the map, such as 12, empties the placeholder but keeps the rest of the
    // sentence.
    reason = Substitute(reason, "<CATEGORYREASON>", it == m_catReasonMap.end() ? "" : messages.Get(it->second));
  }
  out << "\n\t" << reason;
  out << "\r\n-->\n";
  KxHttpAgent::Trace(kModule, "sendPolicyInfo Exit", __FILE__, __LINE__);
}

std::string& KxHttpMoreBlockInfo::getPolicyName(const KxWString& policyName, std::string& out) {
  // Strips and renames like ShownPolicy but does not HTML-escape, so the two are not
  // interchangeable inside the comment. The returned reference is `out` itself.
  const KxWString shown = KxHttpMoreBlockInfoFile::WithoutRolePrefix(policyName);
  if (shown == L"Default") {
    out = "Global";
    return out;
  }
  return ConvertToBPEnocoding(shown, out);
}

std::string& KxHttpMoreBlockInfo::ConvertToBPEnocoding(const KxWString& text, std::string& out) {
  std::string utf8;
  KxIString::WideToUTF8(text, utf8);
  out = KxHttpBlockPageHandler::ToCharset(utf8, KxHttpBlockPageHandler::Itself().getBlockPageCharSet());
  return out;
}

std::string KxHttpMoreBlockInfo::Shown(const KxWString& text) {
  std::string utf8;
  KxIString::WideToUTF8(text, utf8);
  // Escaping comes before the conversion, so it works on UTF-8 whatever character set the page
  // uses.
  return KxHttpBlockPageHandler::ToCharset(KxHttpBlockPageHandler::HtmlEscape(utf8),
                                           KxHttpBlockPageHandler::Itself().getBlockPageCharSet());
}

std::string KxHttpMoreBlockInfo::ShownPolicy(const KxWString& policyName) {
  const KxWString shown = KxHttpMoreBlockInfoFile::WithoutRolePrefix(policyName);
  // The comparison follows the removal of the prefix, so "role-3**Default" is shown as "Global"
  // just like a plain "Default".
  return shown == L"Default" ? std::string("Global") : Shown(shown);
}

void KxHttpMoreBlockInfo::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  os << "HttpMoreBlockInfo\r\n";
  // The policy counters appear at the detail level alone, the request total for the whole range
  // from general to details. A level outside that range prints just the name.
  if (level == eDetails) {
    os << "  total Send Policy info: " << m_totalPolicyInfo << "\r\n"
       << "  no User Policy assignment " << m_noUserPolicyAssignment << "\r\n"
       << "  no Group Policy assignment " << m_noGroupPolicyAssignment << "\r\n"
       << "  no Workstation Policy assignment " << m_noWorkstationPolicyAssignment << "\r\n";
  }
  if (level >= eGeneral && level <= eDetails) os << "  total requests: " << m_totalRequests << "\r\n\r\n";
}

void KxHttpMoreBlockInfo::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_totalPolicyInfo", std::to_string(m_totalPolicyInfo));
  inspector.report("m_noUserPolicyAssignment", std::to_string(m_noUserPolicyAssignment));
  inspector.report("m_noGroupPolicyAssignment", std::to_string(m_noGroupPolicyAssignment));
  inspector.report("m_noWorkstationPolicyAssignment", std::to_string(m_noWorkstationPolicyAssignment));
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
