// Facades of keyword objects and the criteria kept in protocol objects.
#include "IKeyword.h"
#include "IProtocolCriterion.h"
#include "IRole.h"
#include "IWebFiltering.h"

#include <string>
#include <vector>

#include "MxeHelpers.h"
#include "ObjectFactory.h"
#include "ObjectImpl.h"
#include "PropertyHelpers.h"

namespace kstr {
namespace PolicyBroker {
namespace MXE {

namespace {

// Keywords and regular expressions are two separate text lists, each with its own indexes. The
// count and the indexed getter read the stored list anew on each call, so an index belongs to the
// list as it is at that moment.
class KeywordImpl : public ObjectImpl<IKeyword> {
 public:
  std::uint32_t GetKeywordCount() const override { return TextCount(*this, "Keywords"); }
  std::string GetKeyword(std::uint32_t index) const override { return TextAt(*this, "Keywords", index); }
  std::uint32_t GetRegexCount() const override { return TextCount(*this, "Regexs"); }
  std::string GetRegex(std::uint32_t index) const override { return TextAt(*this, "Regexs", index); }
  refcnt_ptr<ICategory> GetCategory() const override {
    IPersistentObjectPtr p = RefProp(*this, "Category");
    return p ? p->As<ICategory>() : refcnt_ptr<ICategory>();
  }
  void AddKeyword(const std::string& utf8) override { AppendText(*this, "Keywords", utf8); }
  void AddRegex(const std::string& utf8) override { AppendText(*this, "Regexs", utf8); }
};

ObjectFactory::Registrar s_keyword(kKeywordType, &MakeFacade<KeywordImpl>);

}  // namespace

// The lambda inside Owned queries the view for objects directly owned by this role; keywords of
// roles above or below are not included.
CollectionPtr<IKeyword> GetKeywords(const IRole& role) { return Owned<IKeyword>(NodeOf(role), kKeywordType); }

refcnt_ptr<IKeyword> AddKeyword(IRole& role, const ICategory* category) {
  // The category is stored as a reference when the object is created, and null has nothing to
  // refer to, so it is refused before anything is added.
  if (!category) throw IllegalOperation("a keyword object needs a category");
  PolicyDB::PropertyBag props;
  props.Set("Category", RefTo(*category));
  return AddOwned<IKeyword>(NodeOf(role), 0, std::move(props));
}

ProtocolCriterionCollectionPtr GetCriteria(const IProtocol& protocol) {
  std::vector<refcnt_ptr<IProtocolCriterion>> out;
  for (const std::string& text : TextListProp(NodeOf(protocol), "Criteria")) {
    // Criteria are raw bytes kept in text strings. They are copied by range, so zero bytes survive
    // in both directions.
    out.emplace_back(new IProtocolCriterion(std::vector<unsigned char>(text.begin(), text.end()),
                                            const_cast<IProtocol*>(&protocol)));
  }
  return ProtocolCriterionCollectionPtr(new ListCollection<refcnt_ptr<IProtocolCriterion>>(std::move(out)));
}

// Appends to a copy of the list and stores it whole, so criteria keep the order in which they were
// added.
void AddProtocolCriterion(IProtocol& protocol, const std::vector<unsigned char>& bytes) {
  ObjectNode& node = NodeOf(protocol);
  std::vector<std::string> list = TextListProp(node, "Criteria");
  list.emplace_back(bytes.begin(), bytes.end());
  node.SetProp("Criteria", Any::FromTextList(std::move(list)));
}

refcnt_ptr<IRole> GetMainRole(const IWebFiltering& webFiltering) { return webFiltering.GetRootRole(); }

// The facade argument is unused: the role alone determines which protocols are found.
CollectionPtr<IProtocol> GetProtocols(const IWebFiltering&, const IRole& role) {
  return Owned<IProtocol>(NodeOf(role), kProtocolType);
}

}  // namespace MXE
}  // namespace PolicyBroker
}  // namespace kstr
