// Facades of policy exceptions, their referrer objects, and the exception
// rules kept in roles.
#include "IPolicyException.h"
#include "IRole.h"
#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "TestHookPoint.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

const char* const kUrls = "Urls";
const char* const kRegexs = "Regexs";
const char* const kRuleExceptions = "ExceptionRules";
const char* const kRuleFlags = "ExceptionRuleFlags";

class PolicyExceptionImpl : public ObjectImpl<IPolicyException> {
 public:
  // An absent name and an empty one differ: nullopt means the property was never set, while a
  // stored empty text comes back as a value.
  std::optional<std::string> GetName() const override {
    test::FaultPoint("ReadMember");
    if (!Prop("Name")) return std::nullopt;
    return TextProp(*this, "Name");
  }
  bool IsEnabled() const override { return BoolProp(*this, "Enabled", true); }
  Type GetType() const override { return static_cast<Type>(UnitProp(*this, "Type", Allow)); }
  bool IsSecurityOverride() const override { return BoolProp(*this, "SecurityOverride"); }
  // The presence of the property is itself the flag. GetExpiry gives a default SysTime when there
  // is none, so ask here first to tell the two cases apart.
  bool HasExpiry() const override { return Prop("Expiry") != nullptr; }
  SysTime GetExpiry() const override {
    const Any* v = Prop("Expiry");
    return v ? v->GetTime() : SysTime();
  }
  std::uint32_t GetUrlCount() const override { return TextCount(*this, kUrls); }
  std::string GetUrl(std::uint32_t i) const override { return TextAt(*this, kUrls, i); }
  std::uint32_t GetRegexCount() const override { return TextCount(*this, kRegexs); }
  std::string GetRegex(std::uint32_t i) const override { return TextAt(*this, kRegexs, i); }

  void SetEnabled(bool on) override { SetProp("Enabled", Any::FromBool(on)); }
  void SetType(Type type) override { SetProp("Type", Any::FromUnit(type)); }
  void SetSecurityOverride(bool on) override { SetProp("SecurityOverride", Any::FromBool(on)); }
  void SetExpiry(const std::optional<SysTime>& expiry) override {
    if (expiry) {
      SetProp("Expiry", Any::FromTime(*expiry));
      return;
    }
    // Erasing goes straight to the bag and not through SetProp, so the check-out has to be made
    // here. It comes first because it throws on a closed view, and the expiry must then stay in
    // place.
    Touch();
    m_state.props.Erase("Expiry");
  }
  void SetUrls(const std::vector<std::string>& urls) override { SetProp(kUrls, Any::FromTextList(urls)); }
  void SetRegexs(const std::vector<std::string>& regexs) override { SetProp(kRegexs, Any::FromTextList(regexs)); }
};

class ReferrerUrlImpl : public ObjectImpl<IReferrerUrl> {
 public:
  refcnt_ptr<IPolicyException> GetPolicyException() const override {
    test::FaultPoint("ReadMember");
    IVersionedObjectPtr owner = OwnerOf(*this);
    return owner ? owner->As<IPolicyException>() : refcnt_ptr<IPolicyException>();
  }
  std::uint32_t GetUrlCount() const override { return TextCount(*this, kUrls); }
  std::string GetUrl(std::uint32_t i) const override { return TextAt(*this, kUrls, i); }
  std::uint32_t GetRegexCount() const override { return TextCount(*this, kRegexs); }
  std::string GetRegex(std::uint32_t i) const override { return TextAt(*this, kRegexs, i); }
  void SetUrls(const std::vector<std::string>& urls) override {
    // The owning exception is checked out before the list is changed; if that throws, the referrer
    // keeps its old URLs.
    TouchException();
    SetProp(kUrls, Any::FromTextList(urls));
  }
  void SetRegexs(const std::vector<std::string>& regexs) override {
    TouchException();
    SetProp(kRegexs, Any::FromTextList(regexs));
  }
  void Checkout() override {
    TouchException();
    Touch();
  }
  void Delete() override {
    // The owner is looked up through the view by the ids in this node, so this is done while the
    // node is still part of the view.
    TouchException();
    DeleteNode(*this);
  }

 private:
  // Readers register for the exception's type only, so every change here
  // also checks the exception out.
  void TouchException() {
    // Without an owner there is nothing more to check out, and the change goes on for the referrer
    // alone.
    if (IVersionedObjectPtr owner = OwnerOf(*this)) NodeOf(*owner).Touch();
  }
};

// These run during static initialisation and tell the factory which facade to make for each of the
// two object types.
ObjectFactory::Registrar s_exception(kPolicyExceptionType, &MakeFacade<PolicyExceptionImpl>);
ObjectFactory::Registrar s_referrer(kReferrerUrlType, &MakeFacade<ReferrerUrlImpl>);

// T follows from the getter passed in. The result is a copy, so a caller can append to it without
// touching the stored list; a missing property gives an empty list.
template <class T>
std::vector<T> RuleList(const ObjectNode& node, const char* name, const std::vector<T>& (Any::*get)() const) {
  const Any* v = node.Prop(name);
  return v ? (v->*get)() : std::vector<T>();
}

}  // namespace

refcnt_ptr<IPolicyException> AddPolicyException(IVersionedObject& parent, const std::optional<std::string>& name) {
  PolicyDB::PropertyBag props;
  // A missing name is left out and not stored as empty text, which lets GetName return nullopt for
  // it.
  if (name) props.Set("Name", Any::FromText(*name));
  props.Set("Enabled", Any::FromBool(true));
  props.Set("Type", Any::FromUnit(IPolicyException::Allow));
  return AddOwned<IPolicyException>(NodeOf(parent), 0, std::move(props));
}

refcnt_ptr<IReferrerUrl> AddReferrerUrl(IPolicyException& exception, const std::vector<std::string>& urls,
                                        const std::vector<std::string>& regexs) {
  PolicyDB::PropertyBag props;
  props.Set(kUrls, Any::FromTextList(urls));
  props.Set(kRegexs, Any::FromTextList(regexs));
  ObjectNode& node = NodeOf(exception);
  refcnt_ptr<IReferrerUrl> r = AddOwned<IReferrerUrl>(node, 0, std::move(props));
  // Adding a referrer counts as a change to the exception as well, for the same reason as in
  // TouchException.
  node.Touch();
  return r;
}

// Rules are two parallel lists: the flags at index i belong to the reference at index i, so both
// lists must grow together. Adding the same exception twice gives two rules, since no search for
// an earlier one is made.
void AddPolicyExceptionRule(IRole& role, const IPolicyException& exception, IPolicyExceptionRule::Flags flags) {
  ObjectNode& node = NodeOf(role);
  std::vector<Any::Ref_t> refs = RuleList(node, kRuleExceptions, &Any::GetRefList);
  std::vector<std::uint32_t> bits = RuleList(node, kRuleFlags, &Any::GetUnitList);
  refs.push_back(RefTo(exception).GetRef());
  bits.push_back(flags);
  // The whole list is written back through SetProp because only that path checks the referenced
  // exceptions out for reference; EditProp would not.
  node.SetProp(kRuleExceptions, Any::FromRefList(std::move(refs)));
  node.SetProp(kRuleFlags, Any::FromUnitList(std::move(bits)));
}

PolicyExceptionRuleCollectionPtr GetRolePolicyExceptionRules(const IRole& role) {
  test::FaultPoint("ReadExceptionRules");
  const ObjectNode& node = NodeOf(role);
  std::vector<Any::Ref_t> refs = RuleList(node, kRuleExceptions, &Any::GetRefList);
  std::vector<std::uint32_t> bits = RuleList(node, kRuleFlags, &Any::GetUnitList);
  std::vector<refcnt_ptr<IPolicyExceptionRule>> out;
  // The shorter list sets the end, so a reference without flags, or flags without a reference,
  // yields no rule.
  for (std::size_t i = 0; i < refs.size() && i < bits.size(); ++i) {
    IPersistentObjectPtr p = node.RequireView().Find(refs[i].type_id, refs[i].object_id);
    // A target the view does not find is skipped, but the index still advances and keeps the pairs
    // aligned: with references {A, B} and flags {1, 2}, losing A leaves one rule, B with 2.
    if (!p) continue;
    out.emplace_back(new IPolicyExceptionRule(bits[i], p->As<IPolicyException>()));
  }
  return PolicyExceptionRuleCollectionPtr(new ListCollection<refcnt_ptr<IPolicyExceptionRule>>(std::move(out)));
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
