#ifndef KXDBSAVERRISKCLASSES_H
#define KXDBSAVERRISKCLASSES_H

#include <cstdint>
#include <string>

#include "ICatToRC.h"
#include "ICategory.h"
#include "IRiskClass.h"
#include "IRole.h"
#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

// Rewrites the root role's risk classes and category links from the
// database, removes every link to a deleted class in every role, and keeps
// the main role's effective membership where the database moves a category.
// Sends no alerts. One save per instance; runs under the database saver.
class KxDBSaverRiskClasses : public KxDBSaverBase {
 public:
  enum RCState { eSet = 0, eUnset = 1, eRemoved = 2 };

  explicit KxDBSaverRiskClasses(const std::string& loggerName) : m_logger(loggerName) {}

  kstr::WebFilter::DBSaver::ValueClasses_wt& GetRiskClassRef() { return m_riskClasses; }

  // Broker exceptions leave the view half-written.
  void Save(kstr::PolicyBroker::IViewPtr view) override;

  static bool compareRiskClass(const kstr::WebFilter::DBSaver::ValueClass_wt& a,
                               const kstr::WebFilter::DBSaver::ValueClass_wt& b);
  static bool compareRiskClassIdNameDescOnly(const kstr::WebFilter::DBSaver::ValueClass_wt& a,
                                             const kstr::WebFilter::DBSaver::ValueClass_wt& b);

 private:
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> IRolePtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRiskClass> IRiskClassPtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICategory> ICategoryPtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::ICatToRC> ICatToRCPtr;

  void SaveRiskClasses(const kstr::PolicyBroker::IView& view, const IRolePtr& root);
  void GetOmRiskClasses(const IRolePtr& role, kstr::WebFilter::DBSaver::ValueClasses_wt& out) const;
  void CompareAndUpdateRiskClasses(kstr::WebFilter::DBSaver::ValueClasses_wt& db,
                                   kstr::WebFilter::DBSaver::ValueClasses_wt& om,
                                   const kstr::PolicyBroker::IView& view, const IRolePtr& role);
  void DeleteRiskClasses(const IRolePtr& role, const kstr::WebFilter::DBSaver::ValueClasses_wt& list) const;
  void AddRiskClasses(const kstr::PolicyBroker::IView& view, const IRolePtr& role,
                      const kstr::WebFilter::DBSaver::ValueClasses_wt& list) const;
  void UpdateRiskClasses(const kstr::PolicyBroker::IView& view, const IRolePtr& role,
                         const kstr::WebFilter::DBSaver::ValueClasses_wt& edited,
                         const kstr::WebFilter::DBSaver::ValueClasses_wt& om) const;
  void RemoveCatToRcForAllRoles(const IRolePtr& role, const IRiskClassPtr& riskClass) const;
  static ICatToRCPtr FindCatToRc(const IRolePtr& role, const ICategoryPtr& category, const IRiskClassPtr& riskClass);
  static RCState CurrentStateForRC(const IRolePtr& role, const IRiskClassPtr& riskClass, const ICategoryPtr& category);
  static ICategoryPtr FindCategoryPointerGivenExternalId(const kstr::PolicyBroker::IView& view, std::int32_t id);
  static IRiskClassPtr FindRiskClassById(const IRolePtr& role, std::int32_t id);
  // The main role (first sub-role of the root role), or null with one warning.
  IRolePtr MainRole(const IRolePtr& root) const;
  void Print(const std::string& title, const kstr::WebFilter::DBSaver::ValueClasses_wt& list) const;
  void Print(const kstr::PolicyBroker::IView& view) const;

  kstr::WebFilter::DBSaver::ValueClasses_wt m_riskClasses;
  kstr::diag::KxLogger m_logger;
  mutable bool m_warnedNoSubRole = false;
};

#endif
