#ifndef KXTEST_ROLEBUILDER_H
#define KXTEST_ROLEBUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Any.h"
#include "ICasbSet.h"
#include "ICategorySet.h"
#include "IDispositions.h"
#include "IPolicyException.h"
#include "IProtocolSet.h"
#include "ISanctionedApps.h"
#include "IRole.h"
#include "IView.h"
#include "Password.h"

namespace kxtest {

// Adds seed objects to one role of BrokerFixture's pending seed view:
//   fx.Root().Category(54, "Games").Category(55, "Online Games", 54).SubRole("Sales");
//   fx.Role("Sales").Category(54, "Games");
// Each call changes the seed view at once; nothing reaches the broker until
// the fixture commits the seed (one change list). Names are in the default
// language. Failures of the client (a taken category number...) propagate;
// an unknown parent number throws std::invalid_argument. Valid while the
// fixture lives.
class RoleBuilder {
 public:
  RoleBuilder(kstr::PolicyBroker::IViewPtr view, kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> role);

  // A category numbered `number`; `parent` is the number of a category of
  // this role added before, or -1 for none.
  RoleBuilder& Category(std::int32_t number, const std::string& name, std::int32_t parent = -1);
  // One custom URL / address object of the role's (or any role's) category
  // `number`, texts in the given order, duplicates kept.
  RoleBuilder& CustomUrls(std::int32_t number, const std::vector<std::string>& urls);
  RoleBuilder& CustomIps(std::int32_t number, const std::vector<std::string>& ips);
  RoleBuilder& SubRole(const std::string& name);
  RoleBuilder& CategorySet(const std::string& name,
                           kstr::PolicyBroker::MXE::ICategorySet::Mode mode =
                               kstr::PolicyBroker::MXE::ICategorySet::Normal);
  RoleBuilder& RiskClass(std::int32_t number, const std::string& name);
  // Settings and API credentials belong to the web-filtering root, whichever
  // role the builder stands on.
  RoleBuilder& Setting(const std::string& name, const kstr::Any& value);
  RoleBuilder& ApiCredential(const std::string& user, const kstr::Password& password);

  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> Get() const { return m_role; }

  // Sets hierarchy, reputation and description of this role's category
  // `number` (std::invalid_argument when the role lacks it).
  RoleBuilder& CategoryDetails(std::int32_t number, std::uint16_t hierarchy, std::uint16_t reputation,
                               const std::string& description = "");
  // A recategorised URL object for this role's category `number` with these
  // URL and expression texts.
  RoleBuilder& RecategorizedUrl(std::int32_t number, const std::vector<std::string>& urls,
                                const std::vector<std::string>& regexs = {});

  // Role members, file types and risk-class links (RoleBuilderMembers.cpp).
  // `managingRole` names the role the client is assigned to: "" for this
  // role, kNoRole for none. `account` may be any number (0 user, 1 group,
  // 2 domain).
  static constexpr const char* kNoRole = "(none)";
  RoleBuilder& Network(const std::string& first, const std::string& last, const std::string& managingRole = "",
                       bool forPolicy = true);
  RoleBuilder& DirectoryObject(std::uint32_t account, const std::string& path,
                               const std::string& managingRole = "", bool forPolicy = true);
  RoleBuilder& User(const std::string& path, const std::string& managingRole = "") {
    return DirectoryObject(0, path, managingRole);
  }
  RoleBuilder& Group(const std::string& path, const std::string& managingRole = "") {
    return DirectoryObject(1, path, managingRole);
  }
  RoleBuilder& Domain(const std::string& path, const std::string& managingRole = "") {
    return DirectoryObject(2, path, managingRole);
  }
  RoleBuilder& Precedence(std::uint32_t precedence);
  // Gives the client added last a rule with `quotaMinutes`.
  RoleBuilder& QuotaRule(std::uint16_t quotaMinutes);
  // A file type of this role numbered `number`.
  RoleBuilder& FileType(std::int32_t number, const std::string& name);
  // An extension set of this role for the file type numbered `number` (this
  // role's, else the first of the model); throws std::invalid_argument when
  // there is none.
  RoleBuilder& FileExtensions(std::int32_t number, const std::vector<std::string>& extensions);
  // Appends a link of this role: category and risk class by number, this
  // role's first, else the root role's.
  RoleBuilder& CatToRC(std::int32_t category, std::int32_t riskClass, bool set = true);

  // Policy model (RoleBuilderPolicies.cpp). Sets, lists and policies are
  // found by name in this role; std::invalid_argument when there is none.
  // `set` "" stands for this role's template.
  RoleBuilder& Policy(const std::string& name, bool isDefault = false);
  // A period of the policy added last. `target` names a category set or a
  // yes list; "" leaves a criterion unset. Times in seconds since midnight.
  RoleBuilder& Period(const std::string& target, const std::string& protocolSet, const std::string& casbSet,
                      std::uint32_t days, std::uint32_t start, std::uint32_t end);
  // Gives the client added last a rule naming the policy `policy` (this
  // role's, else the first of that name in the model).
  RoleBuilder& PolicyRule(const std::string& policy);
  RoleBuilder& CategorySetTemplate(const std::string& name);
  RoleBuilder& CategoryEntry(const std::string& set, std::uint16_t category,
                             const kstr::PolicyBroker::MXE::CategoryDisposition& d);
  RoleBuilder& ProtocolSet(const std::string& name, kstr::PolicyBroker::MXE::IProtocolSet::Mode mode =
                                                        kstr::PolicyBroker::MXE::IProtocolSet::Normal);
  RoleBuilder& ProtocolSetTemplate(const std::string& name);
  RoleBuilder& ProtocolEntry(const std::string& set, std::int16_t protocol,
                             const kstr::PolicyBroker::MXE::ProtocolDisposition& d);
  RoleBuilder& ProtocolGroup(std::int16_t id, const std::string& name);
  // `group` is the id of a group added before (any role), or -1 for none.
  RoleBuilder& Protocol(std::int16_t id, const std::string& name, std::int32_t group);
  RoleBuilder& YesList(const std::string& name, const std::vector<std::string>& urls,
                       const std::vector<std::string>& regexs = {});
  RoleBuilder& CasbSet(const std::string& name);
  RoleBuilder& CasbApp(const std::string& set, const std::string& app, std::int32_t id, std::uint32_t action);
  RoleBuilder& CasbAppType(const std::string& set, const std::string& type, std::int16_t id, std::uint32_t action);
  RoleBuilder& CasbRiskLevel(const std::string& set, std::int16_t level, std::uint32_t action);
  // A sanctioned-applications setting of the web-filtering root.
  RoleBuilder& SanctionedApps(const std::vector<std::string>& domains,
                              const std::vector<kstr::PolicyBroker::MXE::SanctionedApp>& apps);

  // Objects the database saver reuses or cleans up (RoleBuilderSaver.cpp).
  // Categories by number: this role's, else any role's (std::invalid_argument
  // when there is none).
  RoleBuilder& Disposition(const std::string& name, kstr::PolicyBroker::MXE::CategoryDisposition::Action action,
                           bool blockKeywords, const kstr::PolicyBroker::MXE::BandwidthOptimization& bandwidth,
                           const std::vector<std::int16_t>& blockedFileTypes = {});
  // A category of this role under any role's category `parent`.
  RoleBuilder& ChildCategory(std::int32_t number, const std::string& name, std::int32_t parent);
  RoleBuilder& AddedByApi(std::int32_t category);
  RoleBuilder& Keyword(std::int32_t category);
  RoleBuilder& UnfilteredUrl(std::int32_t category, const std::string& url);
  // `log` false: requests in the category are not logged.
  RoleBuilder& CategoryNotification(std::int32_t category, bool log = true);
  // A logging disposition kept by this role; `french` adds a French name.
  RoleBuilder& LoggingDisposition(std::int32_t id, const std::string& name, const std::string& french = "");
  // Protocols by number: this role's, else any role's.
  RoleBuilder& Criterion(std::int16_t protocol, const std::string& text);
  RoleBuilder& NamedProtocolDisposition(const std::string& name,
                                        kstr::PolicyBroker::MXE::ProtocolDisposition::Action action, bool log,
                                        const kstr::PolicyBroker::MXE::BandwidthOptimization& bandwidth);
  RoleBuilder& ProtocolNotification(std::int16_t protocol);

  // Policy exceptions (RoleBuilderExceptions.cpp), found by name in the
  // whole model (std::invalid_argument when there is none).
  struct Exception {
    std::optional<std::string> name{};
    bool block = false;
    std::vector<std::string> urls{};
    std::vector<std::string> regexs{};
    bool enabled = true;
    bool securityOverride = false;
    std::optional<kstr::SysTime> expiry{};  // UTC
    // A referrer object with these texts (also when both are empty).
    bool referrer = false;
    std::vector<std::string> referrerUrls{};
    std::vector<std::string> referrerRegexs{};
    // Owned by the web-filtering root instead of this role.
    bool parentNotRole = false;
  };
  RoleBuilder& PolicyException(const Exception& e);
  // A rule of this role naming the exception; flags bit 0 Propagate, bit 1
  // CanOverride.
  RoleBuilder& ExceptionRule(const std::string& exception, std::uint32_t flags = 0);
  // Assigns the exception to the client added last.
  RoleBuilder& AssignException(const std::string& exception);
  // Override settings of the client added last's rule.
  RoleBuilder& OverridePassword(const std::string& password);
  RoleBuilder& AccountOverride(std::uint32_t timeoutSeconds, bool on = true);

 private:
  kstr::PolicyBroker::IViewPtr m_view;
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> m_role;
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IClient> m_lastClient;
  kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IPolicy> m_lastPolicy;
};

}  // namespace kxtest

#endif
