/*
 * Implements the web-filtering root, its settings and its API credentials as thin facades over the
 * property bags of a view's objects. Getters read a named property and setters go through SetProp,
 * so the facades keep no copies of the values. Additions build a PropertyBag and pass it to
 * AddOwned, or for the root itself to ViewImpl::Add. The registrars at the end tie each type id to
 * its facade class. Effective dispositions are worked out by helpers declared elsewhere and only
 * forwarded here.
 */
#include "IWebFiltering.h"
#include "ClearPassword.h"

#include "CatToRCImpl.h"
#include "SaverObjectsImpl.h"
#include "DispositionImpl.h"
#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "PasswordHash.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

class SettingImpl : public ObjectImpl<ISetting> {
 public:
  std::string GetName() const override { return TextProp(*this, "Name"); }
  Any GetValue() const override {
    const Any* v = Prop("Value");
    // A setting without a stored value reads as an empty Any, not as an error.
    return v ? *v : Any();
  }
  void SetValue(const Any& value) override { SetProp("Value", value); }
};

class ApiCredentialImpl : public ObjectImpl<IApiCredential> {
 public:
  std::string GetUserName() const override { return TextProp(*this, "UserName"); }
  void SetUserName(const std::string& name) override { SetProp("UserName", Any::FromText(name)); }
  // What comes back is the stored hash wrapped as a Password, not the text that was set.
  // CheckPassword passes it as the second argument, next to the password to be checked.
  Password GetPassword() const override { return kstr::MakePassword(TextProp(*this, "PasswordHash")); }
  bool CheckPassword(const Password& password) const override {
    return IApiCredential::CheckPassword(password, GetPassword());
  }
  void SetPassword(const Password& password) override {
    // The property must hold the output of PasswordHash::Make, as in AddApiCredential, because
    // CheckPassword compares against a hash.
    SetProp("PasswordHash", Any::FromText(PolicyDB::PasswordHash::Make(password)));
  }
};

// A view of the root's own settings, not an object in the store: it has no id or state, and
// settings added through it are owned by the root's node.
class SettingsImpl : public RefCounted<ThreadSafeCount, ISettings> {
 public:
  explicit SettingsImpl(refcnt_ptr<IWebFiltering> root, ObjectNode& node) : m_root(std::move(root)), m_node(node) {}
  CollectionPtr<ISetting> GetSettings() const override { return Owned<ISetting>(m_node, kSettingType); }
  refcnt_ptr<ISetting> AddSetting(const std::string& name, const Any& value) override {
    PolicyDB::PropertyBag props;
    props.Set("Name", Any::FromText(name));
    props.Set("Value", value);
    return AddOwned<ISetting>(m_node, 0, std::move(props));
  }

 private:
  refcnt_ptr<IWebFiltering> m_root;  // keeps m_node alive
  ObjectNode& m_node;
};

class WebFilteringImpl : public NamedImpl<IWebFiltering> {
 public:
  refcnt_ptr<IRole> GetRootRole() const override { return FirstOwned<IRole>(*this, kRoleType); }
  refcnt_ptr<ISettings> GetSettings() const override {
    // Passing a counted reference along lets the ISettings outlive the caller's handle to the
    // root. The casts are needed because AddSetting changes the node although this getter is
    // const.
    refcnt_ptr<IWebFiltering> self(const_cast<WebFilteringImpl*>(this), true);
    return refcnt_ptr<ISettings>(new SettingsImpl(self, const_cast<WebFilteringImpl&>(*this)));
  }
  CatToRCCollectionPtr GetEffectiveCatToRCs(const IRole& role) const override { return EffectiveCatToRCs(role); }
  CategoryDispositionCollectionPtr GetEffectiveCategoryDispositions(const IRole& role,
                                                                    const ICategorySet& set) const override {
    return EffectiveCategoryDispositions(role, set);
  }
  ProtocolDispositionCollectionPtr GetEffectiveProtocolDispositions(const IRole& role,
                                                                    const IProtocolSet& set) const override {
    return EffectiveProtocolDispositions(role, set);
  }
  CollectionPtr<ISanctionedAppsSetting> GetSanctionedAppsSettings() const override {
    return SanctionedAppsSettings(*this);
  }
  CollectionPtr<ILoggingDisposition> GetLoggingDispositions() const override { return AllLoggingDispositions(*this); }
  refcnt_ptr<IRole> AddRootRole(const LocString& name) override {
    // GetRootRole returns just the first owned role, so a second root role could not be reached
    // through it.
    if (GetRootRole()) throw IllegalOperation("the root role exists already");
    PolicyDB::PropertyBag props;
    props.Set("Name", LocToAny(name));
    return AddOwned<IRole>(*this, 0, std::move(props));
  }
  refcnt_ptr<IApiCredential> AddApiCredential(const std::string& userName, const Password& password) override {
    PolicyDB::PropertyBag props;
    props.Set("UserName", Any::FromText(userName));
    props.Set("PasswordHash", Any::FromText(PolicyDB::PasswordHash::Make(password)));
    return AddOwned<IApiCredential>(*this, 0, std::move(props));
  }
};

// These run during static initialization, and each pairs a type id with a maker. A new facade
// class needs its own line here for ObjectFactory to build it.
ObjectFactory::Registrar s_wf(kWebFilteringType, &MakeFacade<WebFilteringImpl>);
ObjectFactory::Registrar s_setting(kSettingType, &MakeFacade<SettingImpl>);
ObjectFactory::Registrar s_cred(kApiCredentialType, &MakeFacade<ApiCredentialImpl>);

}  // namespace

refcnt_ptr<IWebFiltering> AddWebFiltering(IView& view, const LocString& name) {
  // IView offers no way to add an object; that is a method of ViewImpl, so another implementation
  // of the interface is refused.
  auto* impl = dynamic_cast<ViewImpl*>(&view);
  if (!impl) throw IllegalOperation("not a view of this library");
  if (view.GetGlobalContext().GetExtension<IWebFiltering>()) {
    throw IllegalOperation("the web-filtering root exists already");
  }
  PolicyDB::PropertyBag props;
  props.Set("Name", LocToAny(name));
  // The null owner makes this a root object. It exists only in the view's working copy until
  // Checkin.
  return impl->Add(kWebFilteringType, nullptr, 0, std::move(props))->As<IWebFiltering>();
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
