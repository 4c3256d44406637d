/*
 * One template serves as the facade of both customized URL and customized address objects,
 * registered at load time once per type. The strings are a text list in the node's properties, and
 * the category is a reference looked up on each call.
 */
#include "ICustomizedIp.h"
#include "ICustomizedUrl.h"

#include <string>
#include <vector>

#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "PropertyHelpers.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace customizedimpl {

// The URL and the address objects differ only in their type.
template <class I>
class CustomizedImpl : public ObjectImpl<I> {
 public:
  std::vector<std::string> GetStringSequence() const override { return TextListProp(*this, "Strings"); }
  refcnt_ptr<ICategory> GetCategory() const override {
    IPersistentObjectPtr p = RefProp(*this, "Category");
    return p ? p->template As<ICategory>() : refcnt_ptr<ICategory>();
  }
  void AddString(const std::string& utf8) override { AppendText(*this, "Strings", utf8); }
};

ObjectFactory::Registrar s_urls(kCustomizedUrlType, &MakeFacade<CustomizedImpl<ICustomizedUrl>>);
ObjectFactory::Registrar s_ips(kCustomizedIpType, &MakeFacade<CustomizedImpl<ICustomizedIp>>);

}  // namespace customizedimpl

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
