/*
 * Plain value types with no behaviour beyond the equality of G11nString_wt. Numeric fields start
 * at zero and severity at None, so a record that is only partly filled still has defined contents.
 * Protocol data nests by value, from categories through protocols to criteria, and copying the
 * outermost record copies the whole tree.
 */
#ifndef KXDBSAVERTYPES_H
#define KXDBSAVERTYPES_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ICategory.h"
#include "KxWString.h"
#include "LocString.h"

// The records the database's section loaders hand to the database saver.
namespace kstr {
namespace WebFilter {
namespace DBSaver {

struct Category_wt {
  LocString categoryName;
  LocString categoryDescription;
  std::uint16_t categoryNumber = 0;
  // Refers to the parent by number instead of nesting, so the list of categories stays flat.
  std::uint16_t parentCategory = 0;
  std::uint16_t initialDisp = 0;
  PolicyBroker::MXE::ICategory::Severity::Level severity = PolicyBroker::MXE::ICategory::Severity::None;
  std::uint16_t hierarchy = 0;
  std::uint16_t reputation = 0;
};
typedef std::vector<Category_wt> CategoryList_wt;

struct ProtocolCriterion_wt {
  KxWString rawStr;
};
typedef std::vector<ProtocolCriterion_wt> ProtocolCriterionList_wt;

struct Protocol_wt {
  // Signed, unlike the number in Category_wt: a value above 32767 fits there but not here.
  std::int16_t protocolNumber = 0;
  std::int16_t categoryNumber = 0;
  LocString protocolName;
  std::uint16_t initialDisp = 0;
  ProtocolCriterionList_wt criteria;
};
typedef std::vector<Protocol_wt> ProtocolList_wt;

struct ProtocolCategory_wt {
  std::int16_t categoryNumber = 0;
  LocString categoryName;
  ProtocolList_wt protocols;
};
typedef std::vector<ProtocolCategory_wt> ProtocolCategoryList_wt;

struct ProtocolCategories_wt {
  ProtocolCategoryList_wt categories;
};

typedef std::vector<std::string> FileExtensionList_wt;
struct FileType_wt {
  std::int16_t fileTypeId = 0;
  LocString fileTypeName;
  FileExtensionList_wt extensions;
};
typedef std::vector<FileType_wt> FileTypeList_wt;

typedef std::vector<std::uint16_t> ShortVec_wt;
struct ValueClass_wt {
  std::uint16_t id = 0;
  LocString name;
  LocString description;
  // The elements have the same unsigned 16-bit type as Category_wt::categoryNumber.
  ShortVec_wt categories;
};
typedef std::vector<ValueClass_wt> ValueClasses_wt;

// "<IETF tag>,<display name>" per localised engine name.
typedef std::deque<std::string> SearchEngineList_wt;

}  // namespace DBSaver
}  // namespace WebFilter
}  // namespace kstr

// Declared at global scope, outside the namespaces that hold the other records.
struct G11nString_wt {
  std::uint32_t id = 0;
  KxWString str;
  // Both parts must match, so the same id with a changed text counts as a different string.
  bool operator==(const G11nString_wt& o) const { return id == o.id && str == o.str; }
  bool operator!=(const G11nString_wt& o) const { return !(*this == o); }
};
typedef std::vector<G11nString_wt> G11nStringList_wt;

#endif
