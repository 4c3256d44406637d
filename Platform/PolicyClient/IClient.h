#ifndef KSTR_POLICYBROKER_MXE_ICLIENT_H
#define KSTR_POLICYBROKER_MXE_ICLIENT_H

#include <cstdint>
#include <string>

#include "IPolicy.h"
#include "IPolicyException.h"
#include "Password.h"
#include "IVersionedObject.h"
#include "MxeTypes.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;
class IClientRule;

// A role member that policies apply to: a network or a directory object. It
// is listed under the role that owns it and assigned to its managing role,
// which may be another role or none.
class IClient : public IVersionedObject {
 public:
  virtual bool IsForPolicy() const = 0;
  virtual void SetForPolicy(bool forPolicy) = 0;
  // Null when the client has no managing role.
  virtual refcnt_ptr<IRole> GetManagingRole() const = 0;
  // `role` may be null.
  virtual void SetManagingRole(const IRole* role) = 0;
  // Null for a client without a rule.
  virtual refcnt_ptr<IClientRule> GetClientRule() const = 0;
  // The policy exceptions assigned to this client, in assignment order.
  virtual CollectionPtr<IPolicyException> GetPolicyExceptions() const = 0;
};

// The rule of one client: its quota time and policy. Read-only view of the
// client.
class IClientRule : public IObject {
 public:
  // Minutes of quota time a day (0 when only a policy was set).
  virtual std::uint16_t GetQuotaTime() const = 0;
  // Null when the rule names no policy (or it is gone).
  virtual refcnt_ptr<IPolicy> GetPolicy() const = 0;
  // The password that lifts a block for this client (empty: none).
  virtual Password GetOverridePassword() const = 0;
  // Whether the client may lift a block with another account, and for how
  // many seconds (0: the configured default).
  virtual bool GetAccountOverride() const = 0;
  virtual std::uint32_t GetAccountOverrideTimeout() const = 0;
};

using IClientConstPtr = refcnt_ptr<const IClient>;

// Gives `client` a rule with `quotaMinutes` (checks the client out); a
// policy it had stays.
void SetClientRule(IClient& client, std::uint16_t quotaMinutes);
// Gives `client` a rule naming `policy` (null: none); quota minutes stay.
void SetClientRulePolicy(IClient& client, const IPolicy* policy);
// Gives `client` a rule with this override password (others stay).
void SetClientRuleOverridePassword(IClient& client, const Password& password);
// Gives `client` a rule with this account-override flag and timeout.
void SetClientRuleAccountOverride(IClient& client, bool on, std::uint32_t timeoutSeconds);

// The bounds of a network as the administrator wrote them (address texts,
// possibly host names), both inclusive.
class IPRange {
 public:
  IPRange() {}
  IPRange(std::string first, std::string last) : m_first(std::move(first)), m_last(std::move(last)) {}
  const std::string& GetFirst() const { return m_first; }
  const std::string& GetLast() const { return m_last; }

 private:
  std::string m_first;
  std::string m_last;
};

class INetwork : public IClient {
 public:
  static constexpr std::uint16_t kTypeID = kNetworkType;
  virtual IPRange GetRange() const = 0;
  virtual void SetRange(const IPRange& range) = 0;
};

// A user, group or domain of a directory, by its directory path.
class IDirectoryObject : public IClient {
 public:
  static constexpr std::uint16_t kTypeID = kDirectoryObjectType;
  enum AccountType : std::uint32_t { User = 0, Group = 1, Domain = 2 };

  // The stored kind; a number other than 0-2 is handed out unchanged.
  virtual AccountType GetAccount() const = 0;
  virtual std::string GetPath() const = 0;
};

// New clients listed under `role`, for policy, managed by `role`.
refcnt_ptr<INetwork> AddNetwork(IRole& role, const IPRange& range);
refcnt_ptr<IDirectoryObject> AddDirectoryObject(IRole& role, std::uint32_t account, const std::string& path);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
