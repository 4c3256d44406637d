/*
 * Writes the loaded lists to the broker as one transaction per save. Save goes through WriteAll,
 * which skips a version the broker already holds; the section saves go through SharedSave with a
 * single sub-saver. Both paths get their agent from WithWritableAgent, which keeps the view lock
 * while the write runs, and both end in Commit, which locks the root role, runs the sub-savers,
 * checks the view in and then sends alerts.
 */
#include "KxDBSaver.h"

#include "Any.h"
#include "BasicException.h"
#include "ISetting.h"
#include "ISettings.h"
#include "IWorkspace.h"
#include "KxBrokerAgent.h"
#include "KxDBSaverSettings.h"
#include "KxQRMSvrIniParameters.h"
#include "Mutex.h"

using kstr::PolicyBroker::IViewPtr;
namespace MXE = kstr::PolicyBroker::MXE;
using namespace kstr::diag;

namespace {

const char* const kLoggerName = "FilteringService.Database.DBSaver";

// Disposes of a short-lived agent however the write ends.
struct ReplicaAgent {
  std::unique_ptr<KxBrokerAgent> agent;
  ~ReplicaAgent() {
    // Null when creating the agent threw; there is nothing to dispose of then.
    if (!agent) return;
    // The unique_ptr gives up the pointer first, so it does not delete the agent a second time
    // after the shutdown call.
    KxBrokerAgent* disposed = agent.release();
    KxBrokerAgent::ShutdownIfNotItself(disposed);
  }
};

}  // namespace

KxDBSaver::KxDBSaver()
    : m_logger(kLoggerName),
      m_categories(std::make_unique<KxDBSaverCategories>(std::string(kLoggerName) + ".Categories")),
      m_protocols(std::make_unique<KxDBSaverProtocols>(std::string(kLoggerName) + ".Protocols")),
      m_fileTypes(std::make_unique<KxDBSaverFileTypes>(std::string(kLoggerName) + ".FileTypes")),
      m_riskClasses(std::make_unique<KxDBSaverRiskClasses>(std::string(kLoggerName) + ".RiskClasses")),
      m_safeSearch(std::make_unique<KxDBSaverSafeSearch>(std::string(kLoggerName) + ".SafeSearch")) {}

KxDBSaver::~KxDBSaver() = default;

template <class Write>
bool KxDBSaver::WithWritableAgent(bool useReplicaAgent, Write write) {
  KxBrokerAgent& published = KxBrokerAgent::itself();
  // Taken before the workspace is looked at and held until return, so it also covers a write that
  // goes through the replica agent.
  kstr::Lock<kstr::Mutex> lock(published.GetViewLock());
  kstr::PolicyBroker::IWorkspacePtr workspace = published.GetWorkspace();
  if (workspace && !workspace->IsReadOnly()) {
    write(published);
    return true;
  }
  // Reached with a read-only workspace or with none at all.
  if (!useReplicaAgent) return false;
  // A replica: write through an agent on the broker of the connection record.
  ReplicaAgent replica;
  replica.agent = std::make_unique<KxBrokerAgent>(true, false);
  // Declared after `replica`, so it is destroyed first: the lock is released before the agent that
  // owns it is disposed of.
  kstr::Lock<kstr::Mutex> replicaLock(replica.agent->GetViewLock());
  write(*replica.agent);
  return true;
}

void KxDBSaver::Save(unsigned version) {
  if (!Record("Save", version, true)) return;
  // The result can be ignored: with `true` the call either runs the write or throws.
  WithWritableAgent(true, [&](KxBrokerAgent& agent) { WriteAll(agent, version); });
}

void KxDBSaver::WriteAll(KxBrokerAgent& agent, unsigned version) {
  IViewPtr view = agent.GetView();
  if (!CheckIfBrokerWriteNeeded(*view, version)) {
    DIAG_LOG(m_logger, LV_INFO, "The broker holds database version " << version << " already");
    return;
  }
  // The version is checked in together with the lists, so a save that fails and is reverted leaves
  // the old number and the next Save tries again.
  Commit(agent, view,
         {m_categories.get(), m_protocols.get(), m_fileTypes.get(), m_riskClasses.get(), m_safeSearch.get()},
         {m_categories.get(), m_protocols.get(), m_safeSearch.get()}, &version);
}

// Passes false for mayThrow, as the other section saves do, so the failure set by SetSaveThrows
// hits Save alone.
void KxDBSaver::SaveCategories(unsigned version) {
  if (!Record("SaveCategories", version, false)) return;
  SharedSave(*m_categories, "categories", version);
}

void KxDBSaver::SaveRiskClasses(unsigned version) {
  if (!Record("SaveRiskClasses", version, false)) return;
  SharedSave(*m_riskClasses, "risk classes", version);
}

void KxDBSaver::SaveProtocols(unsigned version) {
  if (!Record("SaveProtocols", version, false)) return;
  SharedSave(*m_protocols, "protocols", version);
}

void KxDBSaver::SharedSave(KxDBSaverBase& saver, const char* what, unsigned version) {
  if (version == 1) {
    DIAG_LOG(m_logger, LV_INFO, "Initial database version: the " << what << " are not written");
    return;
  }
  // The null version leaves the stored number as it was, so a section save does not make a later
  // full Save look unnecessary. False means the write was not run; a failed write throws past this
  // line.
  const bool written = WithWritableAgent(false, [&](KxBrokerAgent& agent) {
    Commit(agent, agent.GetView(), {&saver}, {&saver}, nullptr);
  });
  if (!written) DIAG_LOG(m_logger, LV_INFO, "Read-only workspace: the " << what << " are not written");
}

void KxDBSaver::Commit(KxBrokerAgent& agent, const IViewPtr& view, const std::vector<KxDBSaverBase*>& savers,
                       const std::vector<const KxDBSaverBase*>& alerters, const unsigned* version) {
  try {
    // Comes before the sub-savers, so a lock that cannot be had stops the save before any list is
    // written.
    KxDBSaverBase::RootRoleOf(*view)->GetLock();
    for (KxDBSaverBase* saver : savers) saver->Save(view);
    if (version) SetGlobalVersion(*view, *version);
    view->Checkin();
  } catch (const std::exception& ex) {
    // One line, through the broker's outage record when the broker (or its
    // database) is away: the first save that meets an outage tells it.
    const LogLevel level = agent.NoteException(ex, LV_ERROR);
    ReportException(ex, level);
    // Has its own try so that a failing revert cannot replace the exception that caused it; the
    // `throw` below still passes on the first one.
    try {
      view->Revert(0);
    } catch (const std::exception& revertFailure) {
      // After an outage the revert meets it too: said once already.
      ReportException(revertFailure, KxBrokerAgent::IsOutage(revertFailure) ? LV_DEBUG : LV_ERROR);
    }
    throw;
  }
  KxBrokerAgent::Answered("a database save");
  // The broker holds the write now: a failed alert pass stops the passes
  // and is reported, but the save stands.
  try {
    // One try surrounds the loop, so the first alerter that throws keeps the later ones from
    // running.
    for (const KxDBSaverBase* alerter : alerters) alerter->SendAlerts();
  } catch (const std::exception& ex) {
    ReportException(ex, agent.NoteException(ex, LV_ERROR));
  }
  view->Revert(0);
}

// With 7 stored as a Unit, version 7 needs no write and version 8 does. A missing setting or a
// value of another kind also counts as needed, and GetUnit is called only once the kind is known
// to be Unit.
bool KxDBSaver::CheckIfBrokerWriteNeeded(const kstr::PolicyBroker::IView& view, unsigned version) const {
  if (!KxQRMSvrIniParameters::getUseGlobalVersion()) return true;
  kstr::refcnt_ptr<MXE::ISetting> setting = kxdbsaver::FindSetting(view, kVersionSetting);
  if (!setting) return true;
  const kstr::Any value = setting->GetValue();
  return value.GetKind() != kstr::Any::Unit || value.GetUnit() != version;
}

// Stores the number as a Unit, the kind CheckIfBrokerWriteNeeded accepts. The setting is added the
// first time and changed in place after that.
void KxDBSaver::SetGlobalVersion(const kstr::PolicyBroker::IView& view, unsigned version) const {
  kstr::refcnt_ptr<MXE::ISetting> setting = kxdbsaver::FindSetting(view, kVersionSetting);
  if (setting) {
    setting->SetValue(kstr::Any::FromUnit(version));
  } else {
    KxDBSaverBase::WebFilteringOf(view)->GetSettings()->AddSetting(kVersionSetting, kstr::Any::FromUnit(version));
  }
}

void KxDBSaver::ReportException(const std::exception& ex, LogLevel level) const {
  DIAG_LOG(m_logger, level, "Database save failed: " << kstr::ExceptionDescriptor(ex));
}
