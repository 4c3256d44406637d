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

std::vector<std::string> TextListProp(const ObjectNode& node, const std::string& name) {
  const Any* v = node.Prop(name);
  return v ? v->GetTextList() : std::vector<std::string>();
}

class RecategorizedUrlImpl : public ObjectImpl<IRecategorizedUrl> {
 public:
  std::uint32_t GetUrlCount() const override { return Count("Urls"); }
  std::string GetUrl(std::uint32_t index) const override { return At("Urls", index); }
  std::uint32_t GetRegexCount() const override { return Count("Regexs"); }
  std::string GetRegex(std::uint32_t index) const override { return At("Regexs", index); }
  refcnt_ptr<ICategory> GetCategory() const override {
    IPersistentObjectPtr p = RefProp(*this, "Category");
    return p ? p->As<ICategory>() : refcnt_ptr<ICategory>();
  }
  void AddUrl(const std::string& utf8) override { Append("Urls", utf8); }
  void AddRegex(const std::string& utf8) override { Append("Regexs", utf8); }
  void SetCategory(const ICategory* category) override {
    if (!category) throw IllegalOperation("a recategorised URL needs a category");
    IPersistentObject::ID id = category->GetID();
    SetProp("Category", Any::FromRef({id.m_ID, id.m_Type}));
  }

 private:
  std::uint32_t Count(const char* name) const {
    const Any* v = Prop(name);
    return v ? static_cast<std::uint32_t>(v->GetTextList().size()) : 0;
  }
  std::string At(const char* name, std::uint32_t index) const {
    const Any* v = Prop(name);
    if (!v || index >= v->GetTextList().size()) throw IllegalOperation("text index out of range");
    return v->GetTextList()[index];
  }
  void Append(const char* name, const std::string& utf8) {
    std::vector<std::string> list = TextListProp(*this, name);
    list.push_back(utf8);
    SetProp(name, Any::FromTextList(std::move(list)));
  }
};

ObjectFactory::Registrar s_recategorized(kRecategorizedUrlType, &MakeFacade<RecategorizedUrlImpl>);

const ObjectNode& NodeOf(const IRole& role) {
  const ObjectNode* node = dynamic_cast<const ObjectNode*>(&role);
  if (!node) throw IllegalOperation("not a role of this library");
  return *node;
}

}  // namespace

CollectionPtr<IRecategorizedUrl> GetRecategorizedUrls(const IRole& role) {
  return Owned<IRecategorizedUrl>(NodeOf(role), kRecategorizedUrlType);
}

IViewPtr GetView(const IRole& role) { return IViewPtr(&NodeOf(role).RequireView(), true); }

refcnt_ptr<IRecategorizedUrl> AddRecategorizedUrl(IRole& role, const ICategory* category) {
  if (!category) throw IllegalOperation("a recategorised URL needs a category");
  ObjectNode& node = const_cast<ObjectNode&>(NodeOf(role));
  refcnt_ptr<IRecategorizedUrl> r = AddOwned<IRecategorizedUrl>(node, 0, PolicyDB::PropertyBag());
  r->SetCategory(category);
  return r;
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
