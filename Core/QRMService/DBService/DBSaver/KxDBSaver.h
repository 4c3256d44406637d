#ifndef KXDBSAVER_H
#define KXDBSAVER_H

#include "KxDBSaverTypes.h"

// The database saver, in the least form the section loaders need: the lists
// they fill on the loading thread. Bringing the policy broker in line with
// them belongs to the saver's own build. One thread at a time.
class KxDBSaver {
 public:
  KxDBSaver() = default;
  virtual ~KxDBSaver() = default;
  KxDBSaver(const KxDBSaver&) = delete;
  KxDBSaver& operator=(const KxDBSaver&) = delete;

  kstr::WebFilter::DBSaver::CategoryList_wt& GetCategoryRef() { return m_categories; }
  kstr::WebFilter::DBSaver::ProtocolCategories_wt& GetProtocolRef() { return m_protocols; }
  kstr::WebFilter::DBSaver::FileTypeList_wt& GetFileTypeRef() { return m_fileTypes; }
  kstr::WebFilter::DBSaver::ValueClasses_wt& GetRiskClassRef() { return m_riskClasses; }
  kstr::WebFilter::DBSaver::SearchEngineList_wt& GetSafeSearchRef() { return m_searchEngines; }
  G11nStringList_wt& GetRTUStringRef() { return m_rtuStrings; }

 private:
  kstr::WebFilter::DBSaver::CategoryList_wt m_categories;
  kstr::WebFilter::DBSaver::ProtocolCategories_wt m_protocols;
  kstr::WebFilter::DBSaver::FileTypeList_wt m_fileTypes;
  kstr::WebFilter::DBSaver::ValueClasses_wt m_riskClasses;
  kstr::WebFilter::DBSaver::SearchEngineList_wt m_searchEngines;
  G11nStringList_wt m_rtuStrings;
};

#endif
