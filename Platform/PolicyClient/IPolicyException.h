#ifndef KSTR_POLICYBROKER_MXE_IPOLICYEXCEPTION_H
#define KSTR_POLICYBROKER_MXE_IPOLICYEXCEPTION_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Collection.h"
#include "IVersionedObject.h"
#include "ListCollection.h"
#include "MxeTypes.h"
#include "RefCounted.h"
#include "SysTime.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

class IRole;
class IClient;

// An administrator's rule that permits or blocks URLs and URL patterns for
// the clients it is assigned to. Its parent (GetOwner) is normally the role
// that defined it.
class IPolicyException : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kPolicyExceptionType;
  enum Type : std::uint32_t { Block = 0, Allow = 1 };

  // UTF-8; nullopt when the exception has no name at all.
  virtual std::optional<std::string> GetName() const = 0;
  virtual bool IsEnabled() const = 0;
  virtual Type GetType() const = 0;
  virtual bool IsSecurityOverride() const = 0;
  virtual bool HasExpiry() const = 0;
  // A UTC instant; meaningful when HasExpiry.
  virtual SysTime GetExpiry() const = 0;
  // URL and expression texts (UTF-8) by count and index (IllegalOperation
  // past the count).
  virtual std::uint32_t GetUrlCount() const = 0;
  virtual std::string GetUrl(std::uint32_t index) const = 0;
  virtual std::uint32_t GetRegexCount() const = 0;
  virtual std::string GetRegex(std::uint32_t index) const = 0;

  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetType(Type type) = 0;
  virtual void SetSecurityOverride(bool on) = 0;
  // nullopt: no expiry.
  virtual void SetExpiry(const std::optional<SysTime>& expiry) = 0;
  virtual void SetUrls(const std::vector<std::string>& urls) = 0;
  virtual void SetRegexs(const std::vector<std::string>& regexs) = 0;
};

// The referring pages an exception is limited to. Owned by its exception: a
// change to it is also reported as a change of the exception.
class IReferrerUrl : public IVersionedObject {
 public:
  static constexpr std::uint16_t kTypeID = kReferrerUrlType;

  virtual refcnt_ptr<IPolicyException> GetPolicyException() const = 0;
  virtual std::uint32_t GetUrlCount() const = 0;
  virtual std::string GetUrl(std::uint32_t index) const = 0;
  virtual std::uint32_t GetRegexCount() const = 0;
  virtual std::string GetRegex(std::uint32_t index) const = 0;
  virtual void SetUrls(const std::vector<std::string>& urls) = 0;
  virtual void SetRegexs(const std::vector<std::string>& regexs) = 0;
};

// One role's use of an exception. Kept in the role: a change to it is a
// change of the role.
class IPolicyExceptionRule : public RefCounted<ThreadSafeCount, IObject> {
 public:
  enum FlagType { Propagate = 0, CanOverride = 1, FlagCount = 2 };
  // Flag n is bit n.
  typedef std::uint32_t Flags;

  IPolicyExceptionRule(Flags flags, refcnt_ptr<IPolicyException> exception)
      : m_flags(flags), m_exception(std::move(exception)) {}
  Flags GetFlags() const { return m_flags; }
  bool Has(FlagType f) const { return (m_flags >> f) & 1u; }
  // Null when the exception is gone.
  refcnt_ptr<IPolicyException> GetPolicyException() const { return m_exception; }

 private:
  Flags m_flags;
  refcnt_ptr<IPolicyException> m_exception;
};

using IPolicyExceptionConstPtr = refcnt_ptr<const IPolicyException>;
using IReferrerUrlConstPtr = refcnt_ptr<const IReferrerUrl>;
using PolicyExceptionRuleCollectionPtr = ListCollectionPtr<refcnt_ptr<IPolicyExceptionRule>>;

// A new exception (enabled, Allow, no expiry, no URLs) owned by `parent`,
// normally a role. `name` nullopt stores none.
refcnt_ptr<IPolicyException> AddPolicyException(IVersionedObject& parent, const std::optional<std::string>& name);
// A referrer object of `exception`.
refcnt_ptr<IReferrerUrl> AddReferrerUrl(IPolicyException& exception, const std::vector<std::string>& urls,
                                        const std::vector<std::string>& regexs);
// Appends a rule for `exception` to `role` (checks the role out).
void AddPolicyExceptionRule(IRole& role, const IPolicyException& exception, IPolicyExceptionRule::Flags flags);
// The role's rules in order; rules whose exception is gone are skipped.
PolicyExceptionRuleCollectionPtr GetRolePolicyExceptionRules(const IRole& role);
// Assigns `exception` to `client` (checks the client out).
void AssignPolicyException(IClient& client, const IPolicyException& exception);

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr

#endif
