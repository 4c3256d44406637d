/*
 * Registers at load time a facade that keeps a category's attributes as named properties of its
 * node and has no fields of its own. Numbers are narrowed on reading, and the parent is stored as
 * a reference that is looked up again on each read.
 */
#include "ICategory.h"

#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

class CategoryImpl : public NamedImpl<ICategory> {
 public:
  std::uint16_t GetHierarchy() const override { return static_cast<std::uint16_t>(UnitProp(*this, "Hierarchy")); }
  void SetHierarchy(std::uint16_t h) override { SetProp("Hierarchy", Any::FromUnit(h)); }
  std::uint16_t GetReputation() const override {
    return static_cast<std::uint16_t>(UnitProp(*this, "Reputation", kNoReputation));
  }
  void SetReputation(std::uint16_t r) override { SetProp("Reputation", Any::FromUnit(r)); }
  refcnt_ptr<ICategory> GetParent() const override {
    IPersistentObjectPtr p = RefProp(*this, "Parent");
    return p ? p->As<ICategory>() : refcnt_ptr<ICategory>();
  }
  void SetParent(const ICategory* parent) override {
    if (!parent) {
      // Clearing edits the bag directly instead of going through SetProp, so Touch has to be
      // called by hand, before the change.
      Touch();
      m_state.props.Erase("Parent");
      return;
    }
    if (parent == this) throw IllegalOperation("a category cannot be its own parent");
    IPersistentObject::ID id = parent->GetID();
    SetProp("Parent", Any::FromRef({id.m_ID, id.m_Type}));
  }
  Severity::Level GetSeverity() const override {
    return static_cast<Severity::Level>(EnumProp(*this, "Severity", Severity::Critical));
  }
  void SetSeverity(Severity::Level level) override {
    // Checked before anything is stored, so a refused level leaves the old one in place.
    if (level < Severity::None || level > Severity::Critical) throw IllegalOperation("unknown severity");
    SetProp("Severity", Any::FromUnit(level));
  }
  bool IsAddedByAPI() const override { return BoolProp(*this, "AddedByAPI"); }
  void SetAddedByAPI(bool added) override { SetProp("AddedByAPI", Any::FromBool(added)); }
  std::string GetDescription() const override { return GetLocDescription().Get(LangOf(*this)); }
  void SetDescription(const std::string& utf8) override {
    // Changes one language's entry in a copy of the whole string and stores it back, so that texts
    // in other languages survive.
    LocString d = GetLocDescription();
    d.Set(LangOf(*this), utf8);
    SetLocDescription(d);
  }
};

ObjectFactory::Registrar s_category(kCategoryType, &MakeFacade<CategoryImpl>);

}  // namespace

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
