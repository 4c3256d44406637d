/*
 * Checks how stored enumeration values come back through the category and category-set getters.
 * Each case builds a detached object holding one raw unit, reads it through the typed getter and
 * compares the result, while the log capture collects the warning for a value past the last
 * enumerator.
 */
#include "PropertyHelpers.h"

#include <gtest/gtest.h>

#include "ICategory.h"
#include "ICategorySet.h"
#include "LogCapture.h"
#include "MxeTypes.h"
#include "ObjectFactory.h"
#include "ObjectNode.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;

namespace {

// A facade of `type` holding `prop` = `value` and a name, outside any view.
IPersistentObjectPtr Facade(std::uint16_t type, const std::string& prop, std::uint32_t value) {
  ObjectNode* node = nullptr;
  IPersistentObjectPtr obj = ObjectFactory::Make(type, &node);
  // The warnings checked below are built from this type, this number and the name, as in 54/41
  // "Adult".
  node->State().id = IPersistentObject::ID(type, 41);
  node->State().props.Set("Name", LocToAny(kstr::LocString(kstr::LangID(), "Adult")));
  node->State().props.Set(prop, kstr::Any::FromUnit(value));
  return obj;
}

TEST(EnumProp, ValuesPastTheLastReadAsTheDefaultWithAWarning) {
  kxtest::LogCapture cap("PolicyBroker.Client", kstr::diag::LV_DEBUG);
  EXPECT_EQ(ICategory::Severity::Critical, Facade(kCategoryType, "Severity", 4)->As<ICategory>()->GetSeverity());
  EXPECT_EQ(ICategory::Severity::None, Facade(kCategoryType, "Severity", 9)->As<ICategory>()->GetSeverity());
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "object 54/41 \"Adult\": unknown Severity 9, read as 0"));
  EXPECT_EQ(ICategorySet::BlockAll, Facade(kCategorySetType, "Mode", 4)->As<ICategorySet>()->GetMode());
  EXPECT_EQ(ICategorySet::Normal, Facade(kCategorySetType, "Mode", 70000)->As<ICategorySet>()->GetMode());
  // The warning must show 70000 whole; cut to 16 bits it would read 4464.
  EXPECT_TRUE(cap.Has(kstr::diag::LV_WARN, "object 56/41 \"Adult\": unknown Mode 70000, read as 0"));
}

}  // namespace
