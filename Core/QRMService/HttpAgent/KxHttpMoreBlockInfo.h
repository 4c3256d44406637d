#ifndef KXHTTPMOREBLOCKINFO_H
#define KXHTTPMOREBLOCKINFO_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>

#include "KxBlockEntry.h"
#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxWString.h"

class KxBStream;
class KxHttpRequest;

// "/cgi-bin/moreBlockInfo.cgi": the "moreInfo" template, whose policy-info
// token writes, as an HTML comment, who was blocked, from where and when,
// which policy applied to which kind of target, the user's role and why the
// URL has its category. Every name shown is HTML-escaped, so a directory
// name cannot close the comment.
//
// Threading: one handler serves every connection thread; the counters are
// atomic and the reason table is read-only after construction. The
// explanation runs under the template engine's (re-entrant) lock and takes
// the policy and role agents' locks after it.
class KxHttpMoreBlockInfo : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxHttpMoreBlockInfo();
  ~KxHttpMoreBlockInfo() override;
  KxHttpMoreBlockInfo(const KxHttpMoreBlockInfo&) = delete;
  KxHttpMoreBlockInfo& operator=(const KxHttpMoreBlockInfo&) = delete;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  // The policy explanation of `entry`. A KxException (stream, policy data
  // gone) leaves the explanation where it stands.
  void sendPolicyInfo(KxHttpRequest& request, KxBStream& out, const KxBlockEntry& entry);
  // The display form: without the role prefix ("role-<id>**"); "Default" is
  // shown as "Global"; in the page character set.
  std::string& getPolicyName(const KxWString& policyName, std::string& out);
  // `text` in the page character set.
  std::string& ConvertToBPEnocoding(const KxWString& text, std::string& out);

  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  std::uint32_t TotalPolicyInfo() const { return m_totalPolicyInfo; }
  std::uint32_t NoUserPolicyAssignment() const { return m_noUserPolicyAssignment; }
  std::uint32_t NoGroupPolicyAssignment() const { return m_noGroupPolicyAssignment; }
  std::uint32_t NoWorkstationPolicyAssignment() const { return m_noWorkstationPolicyAssignment; }

 private:
  // `text` HTML-escaped, then in the page character set.
  std::string Shown(const KxWString& text);
  std::string ShownPolicy(const KxWString& policyName);

  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_totalPolicyInfo{0};
  std::atomic<std::uint32_t> m_noUserPolicyAssignment{0};
  std::atomic<std::uint32_t> m_noGroupPolicyAssignment{0};
  std::atomic<std::uint32_t> m_noWorkstationPolicyAssignment{0};
  kstr::diag::KxLogger m_logger;
  std::unordered_map<std::uint16_t, int> m_catReasonMap;
};

#endif
