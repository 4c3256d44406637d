#ifndef KXDBSAVERCATEGORIES_H
#define KXDBSAVERCATEGORIES_H

#include <cstdint>
#include <map>
#include <string>

#include "ICategory.h"
#include "ICategoryDisposition.h"
#include "IRole.h"
#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"
#include "LocString.h"

// Keeps the broker's categories in step with the database: adds the new ones
// with a disposition in every tier of roles, updates the changed ones and
// deletes the vanished ones with everything that refers to them, then alerts
// the administrators. One save per instance; runs under the database saver.
class KxDBSaverCategories : public KxDBSaverBase {
 public:
  typedef std::map<std::uint16_t, kstr::LocString> dispMap_t;

  explicit KxDBSaverCategories(const std::string& loggerName) : m_logger(loggerName) {}

  kstr::WebFilter::DBSaver::CategoryList_wt& GetCategoryRef() { return m_categories; }

  // Compares and writes; broker exceptions and the std::runtime_error of a
  // missing "User-Defined" category leave the view half-written.
  void Save(kstr::PolicyBroker::IViewPtr view) override;
  // Alerts and event-log entries of the added and deleted categories.
  void SendAlerts() const override;

  static bool compareCategory(const kstr::WebFilter::DBSaver::Category_wt& a,
                              const kstr::WebFilter::DBSaver::Category_wt& b);
  static bool compareCategoryLite(const kstr::WebFilter::DBSaver::Category_wt& a,
                                  const kstr::WebFilter::DBSaver::Category_wt& b);

  // The record of a broker category as the database would list it (no
  // initial disposition).
  static kstr::WebFilter::DBSaver::Category_wt RecordOf(const kstr::PolicyBroker::MXE::ICategory& category);

  // What this save added and deleted (for the alerts).
  const kstr::WebFilter::DBSaver::CategoryList_wt& AddAlertList() const { return m_addAlertList; }
  const kstr::WebFilter::DBSaver::CategoryList_wt& RemoveAlertList() const { return m_removeAlertList; }

  static constexpr std::int32_t USER_DEFINED_CATEGORY_EXT_ID = 64;
  // The number of a database position without a category: left out of the
  // comparison.
  static constexpr std::uint16_t kEmptyPosition = 65535;

  // True for a category the database does not own and a save never deletes:
  // one added over the API, a custom number, and "User-Defined".
  static bool NotTheDatabases(const kstr::PolicyBroker::MXE::ICategory& category);

 private:
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> IRolePtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory> ICategoryPtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategoryDisposition> ICategoryDispositionPtr;
  typedef kstr::PolicyBroker::MXE::CategoryDisposition::Action Action;

  void LoadCategories(const IRolePtr& role, kstr::WebFilter::DBSaver::CategoryList_wt& out) const;
  ICategoryPtr FindCategory(const std::uint16_t& number) const;
  void Print(std::string title, const kstr::WebFilter::DBSaver::CategoryList_wt& list) const;

  // Adding and updating.
  void AddCategories(const IRolePtr& role, const kstr::WebFilter::DBSaver::CategoryList_wt& added);
  void AddCategory(const IRolePtr& role, const ICategoryPtr& parent, const kstr::WebFilter::DBSaver::Category_wt& c);
  void AssignDispositions(const IRolePtr& role, const ICategoryPtr& category, const Action& action) const;
  ICategoryDispositionPtr FindMatchingDisposition(IRolePtr role, Action action, bool blockKeywords,
                                                  kstr::PolicyBroker::MXE::BandwidthOptimization bandwidth) const;
  void AssignDisposition(const IRolePtr& role, const ICategoryPtr& category,
                         const ICategoryDispositionPtr& disposition) const;
  void UpdateCategories(const IRolePtr& role, const kstr::WebFilter::DBSaver::CategoryList_wt& edited) const;

  // Deleting.
  void DeleteCategories(const IRolePtr& role, const kstr::WebFilter::DBSaver::CategoryList_wt& deleted);
  void DeleteCategory(const IRolePtr& role, const ICategoryPtr& category);
  template <class T>
  void DeleteRef(const ICategoryPtr& category) const;
  template <class T>
  void RemoveRef(const ICategoryPtr& category) const;
  void RemoveCatToRC(const ICategoryPtr& category) const;

  void LoadDispositions(dispMap_t& map) const;

  kstr::WebFilter::DBSaver::CategoryList_wt m_addAlertList;
  kstr::WebFilter::DBSaver::CategoryList_wt m_removeAlertList;
  kstr::WebFilter::DBSaver::CategoryList_wt m_categories;
  kstr::diag::KxLogger m_logger;
  kstr::PolicyBroker::IViewPtr m_pView;
  mutable bool m_warnedNoSubRole = false;
};

#endif
