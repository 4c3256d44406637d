// Policy objects built from the bags a broker sends: the first byte picks
// the object type, the rest is the bag's wire form. The typed facade of the
// type is made over the bag and every property is read through the helpers
// the facades use (units, enumerations, flags, texts, text lists, localised
// texts). A value of another kind than the reader expects is refused
// (WrongType), never misread; reading changes nothing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "AnyWrongType.h"
#include "BasicException.h"
#include "DBException.h"
#include "FuzzSupport.h"
#include "ICategory.h"
#include "ICategorySet.h"
#include "MxeTypes.h"
#include "ObjectFactory.h"
#include "ObjectNode.h"
#include "PolicyExceptions.h"
#include "PropertyBag.h"
#include "PropertyHelpers.h"

namespace {

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

void ReadAll(ObjectNode& node, const std::string& name) {
  // Each reader on its own: a refusal by one must not hide the others.
  auto guarded = [](auto read) {
    try {
      read();
    } catch (const kstr::AnyImpl::WrongType&) {
    } catch (const IllegalOperation&) {
    }
  };
  guarded([&] { UnitProp(node, name); });
  guarded([&] { EnumProp(node, name, 3); });
  guarded([&] { BoolProp(node, name); });
  guarded([&] { TextProp(node, name); });
  guarded([&] { LocProp(node, "Name").Get(LangOf(node)); });
  guarded([&] { LocProp(node, name); });
  guarded([&] {
    const std::vector<std::string> list = TextListProp(node, name);
    const std::uint32_t count = TextCount(node, name);
    kxfuzz::Check(count == list.size(), "text count differs from the list");
    for (std::uint32_t i = 0; i < count; ++i) kxfuzz::Check(TextAt(node, name, i) == list[i], "text differs");
    bool refused = false;
    try {
      TextAt(node, name, count);
    } catch (const IllegalOperation&) {
      refused = true;
    }
    kxfuzz::Check(refused, "a text past the list's end was read");
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  using namespace kstr::PolicyBroker::MXE;
  static const std::uint16_t kTypes[] = {
      kWebFilteringType,  kRoleType,          kPolicyType,           kCategoryType,         kProtocolType,
      kCategorySetType,   kKeywordType,       kRecategorizedUrlType, kPolicyExceptionType,  kCustomizedUrlType,
      kCustomizedIpType,  kApiCredentialType, kSettingType,          kDirectoryObjectType, kPolicyPeriodType,
      kUnfilteredUrlType, 1};
  const std::uint16_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  PolicyDB::PropertyBag bag;
  try {
    bag = PolicyDB::PropertyBag::Decode(std::vector<unsigned char>(data + 1, data + size));
  } catch (const kstr::BasicException&) {
    return 0;  // not a bag
  }
  ObjectNode* node = nullptr;
  IPersistentObjectPtr object = ObjectFactory::Make(type, &node);
  kxfuzz::Check(object && node != nullptr, "no object made");
  node->State().id = IPersistentObject::ID(type, 41);
  node->State().props = bag;

  for (const auto& [name, value] : bag.Values()) ReadAll(*node, name);
  ReadAll(*node, "Absent");
  if (const auto category = object->As<MXE::ICategory>()) {
    try {
      category->GetSeverity();
      category->GetHierarchy();
      category->GetReputation();
      category->IsAddedByAPI();
    } catch (const kstr::AnyImpl::WrongType&) {
    }
  }
  if (const auto set = object->As<MXE::ICategorySet>()) {
    try {
      set->GetMode();
    } catch (const kstr::AnyImpl::WrongType&) {
    }
  }
  kxfuzz::Check(node->State().props == bag, "reading changed the object");
  return 0;
}
