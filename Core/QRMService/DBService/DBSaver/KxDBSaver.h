#ifndef KXDBSAVER_H
#define KXDBSAVER_H

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KxDBSaverTypes.h"

// The database saver, in the least form the section loaders need: the lists
// they fill on the loading thread. Bringing the policy broker in line with
// them belongs to the saver's own build: the Save calls only record that they
// were made and with which version. One thread at a time.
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

  // Bring the policy broker in line with the collected lists for `version`.
  // May throw a standard exception.
  virtual void Save(unsigned version) { Record("Save", version, true); }
  virtual void SaveCategories(unsigned version) { Record("SaveCategories", version, false); }
  virtual void SaveRiskClasses(unsigned version) { Record("SaveRiskClasses", version, false); }
  virtual void SaveProtocols(unsigned version) { Record("SaveProtocols", version, false); }

  // Test hook: while set, every Save throws std::runtime_error. The calls
  // made by every saver are kept until ClearCalls.
  static void SetSaveThrows(bool throws) { SaveThrows() = throws; }
  static std::vector<std::pair<std::string, unsigned>>& Calls() {
    static std::vector<std::pair<std::string, unsigned>> calls;
    return calls;
  }
  static void ClearCalls() { Calls().clear(); }

 private:
  static bool& SaveThrows() {
    static bool throws = false;
    return throws;
  }
  static void Record(const char* call, unsigned version, bool mayThrow) {
    Calls().emplace_back(call, version);
    if (mayThrow && SaveThrows()) throw std::runtime_error("dbSaver test failure");
  }

  kstr::WebFilter::DBSaver::CategoryList_wt m_categories;
  kstr::WebFilter::DBSaver::ProtocolCategories_wt m_protocols;
  kstr::WebFilter::DBSaver::FileTypeList_wt m_fileTypes;
  kstr::WebFilter::DBSaver::ValueClasses_wt m_riskClasses;
  kstr::WebFilter::DBSaver::SearchEngineList_wt m_searchEngines;
  G11nStringList_wt m_rtuStrings;
};

#endif
