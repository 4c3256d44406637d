#ifndef KXDBSAVER_H
#define KXDBSAVER_H

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "KxDBSaverCategories.h"
#include "KxDBSaverFileTypes.h"
#include "KxDBSaverProtocols.h"
#include "KxDBSaverRiskClasses.h"
#include "KxDBSaverSafeSearch.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

class KxBrokerAgent;

// Brings the policy broker in line with the lists the section loaders fill
// (one saver per database write or section reload). Every write holds the
// published broker agent's view lock, runs the sub-savers in one view under
// the root role's lock and commits once; a failure before or at the commit
// reverts the view, is reported and thrown on, and sends no alert; the
// broker's outage is reported through its agent's record, and a commit
// ends it (KxBrokerAgent::Answered). The alerts follow the commit; a
// failing alert pass is reported and the save still returns (the broker
// holds the write). One thread at a time.
class KxDBSaver {
 public:
  // The setting that holds the database version the broker was last
  // written for.
  static constexpr const char* kVersionSetting = "QRMServer/Global/Database/Version";

  KxDBSaver();
  virtual ~KxDBSaver();
  KxDBSaver(const KxDBSaver&) = delete;
  KxDBSaver& operator=(const KxDBSaver&) = delete;

  kstr::WebFilter::DBSaver::CategoryList_wt& GetCategoryRef() { return m_categories->GetCategoryRef(); }
  kstr::WebFilter::DBSaver::ProtocolCategories_wt& GetProtocolRef() { return m_protocols->GetProtocolRef(); }
  kstr::WebFilter::DBSaver::FileTypeList_wt& GetFileTypeRef() { return m_fileTypes->GetFileTypeRef(); }
  kstr::WebFilter::DBSaver::ValueClasses_wt& GetRiskClassRef() { return m_riskClasses->GetRiskClassRef(); }
  kstr::WebFilter::DBSaver::SearchEngineList_wt& GetSafeSearchRef() { return m_safeSearch->GetSafeSearchRef(); }
  // Kept for the loaders; not handed on.
  G11nStringList_wt& GetRTUStringRef() { return m_rtuStrings; }

  // Every sub-saver, when the broker's stored version differs from
  // `version` (or UseGlobalVersion is off). Throws what failed before or at
  // the commit; kstr::InvalidState when no broker agent is published.
  virtual void Save(unsigned version);
  // One sub-saver after a section reload; nothing on a read-only workspace
  // or for version 1.
  virtual void SaveCategories(unsigned version);
  virtual void SaveRiskClasses(unsigned version);
  virtual void SaveProtocols(unsigned version);

  // Test hooks: while set, every Save throws std::runtime_error first (or
  // the exception given); while record-only, the saves write nothing (for
  // tests of their callers). The calls made by every saver are kept until
  // ClearCalls.
  static void SetSaveThrows(bool throws) {
    SaveFailure() = throws ? std::make_exception_ptr(std::runtime_error("dbSaver test failure")) : nullptr;
  }
  static void SetSaveThrows(std::exception_ptr failure) { SaveFailure() = std::move(failure); }
  static void SetRecordOnly(bool recordOnly) { RecordOnly() = recordOnly; }
  static std::vector<std::pair<std::string, unsigned>>& Calls() {
    static std::vector<std::pair<std::string, unsigned>> calls;
    return calls;
  }
  static void ClearCalls() { Calls().clear(); }

 private:
  static std::exception_ptr& SaveFailure() {
    static std::exception_ptr failure;
    return failure;
  }
  static bool& RecordOnly() {
    static bool recordOnly = false;
    return recordOnly;
  }
  // False when the call is only to be recorded.
  static bool Record(const char* call, unsigned version, bool mayThrow) {
    Calls().emplace_back(call, version);
    if (mayThrow && SaveFailure()) std::rethrow_exception(SaveFailure());
    return !RecordOnly();
  }

  // Runs `write` with a writable agent: the published one, or a short-lived
  // one for a read-only replica (disposed afterwards). False when the
  // workspace is read-only and `replica` is false.
  template <class Write>
  bool WithWritableAgent(bool useReplicaAgent, Write write);
  void WriteAll(KxBrokerAgent& agent, unsigned version);
  void SharedSave(KxDBSaverBase& saver, const char* what, unsigned version);
  // Checks out the root role's lock, runs `savers`, stores `version` when
  // asked, commits, then alerts; the failure rules above.
  void Commit(KxBrokerAgent& agent, const kstr::PolicyBroker::IViewPtr& view,
              const std::vector<KxDBSaverBase*>& savers, const std::vector<const KxDBSaverBase*>& alerters,
              const unsigned* version);
  bool CheckIfBrokerWriteNeeded(const kstr::PolicyBroker::IView& view, unsigned version) const;
  void SetGlobalVersion(const kstr::PolicyBroker::IView& view, unsigned version) const;
  using LogLevel = kstr::diag::KxLevel;
  void ReportException(const std::exception& ex, LogLevel level) const;

  kstr::diag::KxLogger m_logger;
  std::unique_ptr<KxDBSaverCategories> m_categories;
  std::unique_ptr<KxDBSaverProtocols> m_protocols;
  std::unique_ptr<KxDBSaverFileTypes> m_fileTypes;
  std::unique_ptr<KxDBSaverRiskClasses> m_riskClasses;
  std::unique_ptr<KxDBSaverSafeSearch> m_safeSearch;
  G11nStringList_wt m_rtuStrings;
};

#endif
