// The full and key orders that KxCompareVectors splits each record list by.
// A later field decides only when every earlier one is equal.
#include "CompareNoCase.h"
#include "KxDBSaverCategories.h"
#include "KxDBSaverFileTypes.h"
#include "KxDBSaverProtocols.h"
#include "KxDBSaverRiskClasses.h"

using namespace kstr::WebFilter::DBSaver;

namespace {

// -1, 0 or 1 as a orders before, with or after b.
template <class T>
int Three(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
int Three(const kstr::LocString& a, const kstr::LocString& b) { return a.Compare(b); }

// The first field pair that differs decides.
template <class... Fields>
bool Before(Fields... results) {
  for (int r : {results...}) {
    if (r != 0) return r < 0;
  }
  return false;
}

}  // namespace

bool KxDBSaverCategories::compareCategory(const Category_wt& a, const Category_wt& b) {
  return Before(Three(a.categoryNumber, b.categoryNumber), Three(a.parentCategory, b.parentCategory),
                Three(static_cast<std::int32_t>(a.severity), static_cast<std::int32_t>(b.severity)),
                Three(a.hierarchy, b.hierarchy), Three(a.reputation, b.reputation),
                Three(a.categoryName, b.categoryName), Three(a.categoryDescription, b.categoryDescription));
}

bool KxDBSaverCategories::compareCategoryLite(const Category_wt& a, const Category_wt& b) {
  return a.categoryNumber < b.categoryNumber;
}

bool KxDBSaverFileTypes::CompareFileTypesAndExtension(const FileType_wt& a, const FileType_wt& b) {
  const int head = Three(a.fileTypeId, b.fileTypeId) != 0 ? Three(a.fileTypeId, b.fileTypeId)
                   : Three(a.fileTypeName, b.fileTypeName) != 0
                       ? Three(a.fileTypeName, b.fileTypeName)
                       : Three(a.extensions.size(), b.extensions.size());
  if (head != 0) return head < 0;
  for (std::size_t i = 0; i < a.extensions.size(); ++i) {
    const int r = kstr::CompareNoCase(a.extensions[i], b.extensions[i]);
    if (r != 0) return r < 0;
  }
  return false;
}

bool KxDBSaverFileTypes::CompareFileTypes(const FileType_wt& a, const FileType_wt& b) {
  return a.fileTypeId < b.fileTypeId;
}

bool KxDBSaverRiskClasses::compareRiskClass(const ValueClass_wt& a, const ValueClass_wt& b) {
  return Before(Three(a.id, b.id), Three(a.name, b.name), Three(a.description, b.description),
                Three(a.categories, b.categories));
}

bool KxDBSaverRiskClasses::compareRiskClassIdNameDescOnly(const ValueClass_wt& a, const ValueClass_wt& b) {
  return a.id < b.id;
}

bool KxDBSaverProtocols::ProtocolMain(const Protocol_wt& a, const Protocol_wt& b) {
  return Before(Three(a.protocolNumber, b.protocolNumber), Three(a.categoryNumber, b.categoryNumber),
                Three(a.protocolName, b.protocolName));
}

bool KxDBSaverProtocols::ProtocolLite(const Protocol_wt& a, const Protocol_wt& b) {
  return a.protocolNumber < b.protocolNumber;
}

bool KxDBSaverProtocols::ProtocolGroupMain(const ProtocolCategory_wt& a, const ProtocolCategory_wt& b) {
  return Before(Three(a.categoryNumber, b.categoryNumber), Three(a.categoryName, b.categoryName));
}

bool KxDBSaverProtocols::ProtocolGroupLite(const ProtocolCategory_wt& a, const ProtocolCategory_wt& b) {
  return a.categoryNumber < b.categoryNumber;
}
