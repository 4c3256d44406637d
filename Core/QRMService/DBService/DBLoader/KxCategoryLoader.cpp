/*
 * Fills the saver's category list from two sections of the database file. The attributes are read
 * first, because LoadCategories looks each category up in m_catAttributes while it builds the
 * record. Without the attribute section the categories keep their default reputation, hierarchy
 * and severity; without the category section the saver's list is left as it was.
 */
#include "KxCategoryLoader.h"

#include "KxDBHeaderTypes.h"
#include "KxDBInputFile.h"
#include "KxDBLoaderFields.h"
#include "KxDBSaver.h"
#include "LangID.h"
#include "cKXException.h"

using namespace kstr::diag;

using namespace KxDBLoaderFields;
using kstr::WebFilter::DBSaver::Category_wt;
typedef kstr::PolicyBroker::MXE::ICategory::Severity Severity;

KxCategoryLoader::KxCategoryLoader() : m_logger("FilteringService.Database.Load") {}

void KxCategoryLoader::Load(KxDBInputFile& file, KxDBSaver& saver) {
  if (SeekSection(file, KXDB_DB_CAT_ATTRIBUTES, "KxCategoryLoader", m_logger)) LoadAttributes(file);
  if (SeekSection(file, KXDB_DB_CATEGORIES_61, "KxCategoryLoader", m_logger)) {
    saver.GetCategoryRef().clear();
    LoadCategories(file, saver.GetCategoryRef());
  }
}

void KxCategoryLoader::LoadAttributes(KxDBInputFile& file) {
  KxEncryptedInputFile& in = file.GetInputStream();
  const std::uint32_t count = ReadCompact(in);
  DIAG_LOG(m_logger, LV_DEBUG, "KxCategoryLoader::Load: loading " << count << " attribute entries");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint16_t category = ReadShort(in);
    CatAttribute_t a;
    a.id = ReadShort(in);
    a.value = ReadShort(in);
    // Entries gather per category in file order, so of two reputation entries for one category the
    // later one wins in LoadCategories.
    m_catAttributes[category].push_back(a);
  }
}

void KxCategoryLoader::LoadCategories(KxDBInputFile& file, kstr::WebFilter::DBSaver::CategoryList_wt& list) const {
  KxEncryptedInputFile& in = file.GetInputStream();
  // Read only to step over four bytes ahead of the count; the value is dropped.
  ReadLong(in);
  const std::uint16_t count = ReadShort(in);
  DIAG_LOG(m_logger, LV_DEBUG, "KxCategoryLoader::LoadCategories: loading " << count << " categories");
  std::string text;
  for (std::uint16_t i = 0; i < count; ++i) {
    try {
      Category_wt c;
      // These defaults stand unless an attribute of the category replaces them below.
      c.reputation = 65535;
      c.hierarchy = 0;
      c.severity = Severity::None;
      c.categoryNumber = ReadShort(in);
      c.parentCategory = ReadShort(in);
      ReadLong(in);
      c.initialDisp = ReadShort(in);
      const std::uint16_t languages = ReadShort(in);
      for (std::uint16_t l = 0; l < languages; ++l) {
        const kstr::LangID lang = kstr::LangID::FromKestrion(ReadShort(in));
        // The inner ReadShort supplies the byte length and, as an argument, has finished before
        // ReadText starts on the text behind it.
        ReadText(in, ReadShort(in), text);
        c.categoryName.Set(lang, text);
        ReadText(in, ReadShort(in), text);
        c.categoryDescription.Set(lang, text);
      }
      auto found = m_catAttributes.find(c.categoryNumber);
      if (found != m_catAttributes.end()) {
        for (const CatAttribute_t& a : found->second) {
          if (a.id == CAT_ATTRIBUTE_REPUTATION) {
            c.reputation = a.value;
          } else if (a.id == CAT_ATTRIBUTE_HIERARCHY) {
            c.hierarchy = a.value;
          } else if (a.id == CAT_ATTRIBUTE_SEVERITY) {
            // Checked before the cast, as a value above Critical names no level. A rejected value
            // leaves the severity set so far.
            if (a.value <= Severity::Critical) {
              c.severity = static_cast<Severity::Level>(a.value);
            } else {
              DIAG_LOG(m_logger, LV_WARN,
                       "KxCategoryLoader::LoadCategories: category " << c.categoryNumber << " has unknown severity "
                                                                      << a.value << ", kept " << c.severity);
            }
          }
        }
      }
      // Reached only when the record was read whole, so a failure midway adds no partial category.
      list.push_back(c);
    } catch (const cKXException& e) {
      DIAG_LOG(m_logger, LV_ERROR, "KxCategoryLoader::LoadCategories: " << e.getMessage(nullptr));
      // After a failure the stream stands inside a record, so the loop cannot go on to the next
      // category.
      throw;
    }
  }
}
