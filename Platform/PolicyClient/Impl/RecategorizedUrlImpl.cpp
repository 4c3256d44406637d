/*
 * Stores recategorised URLs as objects owned by a role, each with a list of URLs, a list of
 * regular expressions and a reference to one category. Reads and appends go straight to the node's
 * text lists by property name. The free functions reach the role's node first, then list its owned
 * objects or add one, and adding sets the category before the object is returned.
 */
#include "IRecategorizedUrl.h"
#include "IRoleRecategorized.h"

#include <string>
#include <vector>

#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

class RecategorizedUrlImpl : public ObjectImpl<IRecategorizedUrl> {
 public:
  std::uint32_t GetUrlCount() const override { return TextCount(*this, "Urls"); }
  std::string GetUrl(std::uint32_t index) const override { return TextAt(*this, "Urls", index); }
  std::uint32_t GetRegexCount() const override { return TextCount(*this, "Regexs"); }
  std::string GetRegex(std::uint32_t index) const override { return TextAt(*this, "Regexs", index); }
  refcnt_ptr<ICategory> GetCategory() const override {
    IPersistentObjectPtr p = RefProp(*this, "Category");
    return p ? p->As<ICategory>() : refcnt_ptr<ICategory>();
  }
  void AddUrl(const std::string& utf8) override { AppendText(*this, "Urls", utf8); }
  void AddRegex(const std::string& utf8) override { AppendText(*this, "Regexs", utf8); }
  void SetCategory(const ICategory* category) override {
    if (!category) throw IllegalOperation("a recategorised URL needs a category");
    IPersistentObject::ID id = category->GetID();
    // The reference takes the number first and the type second, the reverse of the order in the ID
    // constructor.
    SetProp("Category", Any::FromRef({id.m_ID, id.m_Type}));
  }
};

ObjectFactory::Registrar s_recategorized(kRecategorizedUrlType, &MakeFacade<RecategorizedUrlImpl>);

// An IRole need not be backed by an ObjectNode, so the cast is checked at run time and a foreign
// implementation is refused with an exception.
const ObjectNode& RoleNodeOf(const IRole& role) {
  const ObjectNode* node = dynamic_cast<const ObjectNode*>(&role);
  if (!node) throw IllegalOperation("not a role of this library");
  return *node;
}

}  // namespace

CollectionPtr<IRecategorizedUrl> GetRecategorizedUrls(const IRole& role) {
  return Owned<IRecategorizedUrl>(RoleNodeOf(role), kRecategorizedUrlType);
}

IViewPtr GetView(const IRole& role) { return IViewPtr(&RoleNodeOf(role).RequireView(), true); }

refcnt_ptr<IRecategorizedUrl> AddRecategorizedUrl(IRole& role, const ICategory* category) {
  // SetCategory makes the same test, but only after the object exists; testing here keeps a null
  // category from leaving an object without one in the role.
  if (!category) throw IllegalOperation("a recategorised URL needs a category");
  ObjectNode& node = const_cast<ObjectNode&>(RoleNodeOf(role));
  refcnt_ptr<IRecategorizedUrl> r = AddOwned<IRecategorizedUrl>(node, 0, PolicyDB::PropertyBag());
  r->SetCategory(category);
  return r;
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
