#ifndef KXCATEGORYLOADER_H
#define KXCATEGORYLOADER_H

#include <cstdint>
#include <map>
#include <vector>

#include "KxDBSaverTypes.h"
#include "KxLogger.h"

class KxDBInputFile;
class KxDBSaver;

// Reads the category attributes (section 311) and the categories with their
// localised names and descriptions (section 290) into the saver's category
// list. A missing section is a warning, not an error; read failures leave as
// cKXException, with the records read before the failure left in the list.
// Created, used once and destroyed on the loading thread.
class KxCategoryLoader {
 public:
  enum AttributeIds { CAT_ATTRIBUTE_REPUTATION = 1, CAT_ATTRIBUTE_HIERARCHY = 2, CAT_ATTRIBUTE_SEVERITY = 3 };
  struct CatAttribute_t {
    std::uint16_t id;
    std::uint16_t value;
  };
  typedef std::map<std::uint16_t, std::vector<CatAttribute_t>> CatAttributeMap_t;

  KxCategoryLoader();
  KxCategoryLoader(const KxCategoryLoader&) = delete;
  KxCategoryLoader& operator=(const KxCategoryLoader&) = delete;

  void Load(KxDBInputFile& file, KxDBSaver& saver);
  // At the current position: section 311 into m_catAttributes.
  void LoadAttributes(KxDBInputFile& file);
  // At the current position: appends the records of section 290.
  void LoadCategories(KxDBInputFile& file, kstr::WebFilter::DBSaver::CategoryList_wt& list) const;

 private:
  CatAttributeMap_t m_catAttributes;
  mutable kstr::diag::KxLogger m_logger;
};

#endif
