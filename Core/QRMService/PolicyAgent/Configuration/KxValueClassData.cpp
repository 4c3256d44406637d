/*
 * Keeps a set of (risk class, category) pairs read from the policy broker and answers membership
 * questions from it. A load collects the links into a local set and publishes it as a new
 * immutable snapshot, which lookups and the inspection then read. The constructor loads once and
 * registers the same method with the broker agent for later role changes; the destructor undoes
 * both registrations.
 */
#include "KxValueClassData.h"

#include <sstream>

#include "ICatToRC.h"
#include "KxBrokerAgent.h"
#include "KxDiagManager.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {
const char* const kValueClassDataInspectName = "FilteringService.Policies.ValueClasses";
const int kRoleChanges = kRoleType;  // the links live in the role objects
}  // namespace

// The empty set is put in place before the first load, so lookups have a set to read even if that
// load fails.
KxValueClassData::KxValueClassData()
    : m_valueClassSet(std::make_shared<const valueClassSet_t>()), m_logger("FilteringService.Policies.ValueClasses") {
  kstr::diag::KxDiagManager::AddInspectable(kValueClassDataInspectName, this);
  loadValueClassData();
  // Without a broker agent there is nothing to register with, and the set stays as it is until
  // loadValueClassData or SetForTests is called.
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->RegisterForUpdate(this, &KxValueClassData::loadValueClassData, kRoleChanges, KxUpdateOrder::RiskClasses);
  }
}

KxValueClassData::~KxValueClassData() {
  kstr::diag::KxDiagManager::RemoveInspectable(kValueClassDataInspectName, this);
  // Uses the same object, method and change type as the registration, so the agent does not call
  // into a destroyed object. The agent may be gone by now, hence the test.
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->DeregisterForUpdate(this, &KxValueClassData::loadValueClassData, kRoleChanges);
  }
}

void KxValueClassData::loadValueClassData() {
  // Filled privately and published only when complete: an exception halfway through the links
  // discards it and leaves the published set untouched.
  valueClassSet_t loaded;
  try {
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
    // The inner try sits inside the lock's scope, so its handler runs before the lock is released.
    try {
      kstr::refcnt_ptr<IRole> saRole = broker.GetSARole();
      kstr::refcnt_ptr<IWebFiltering> webFiltering = broker.GetWebFiltering();
      CatToRCCollectionPtr links = webFiltering->GetEffectiveCatToRCs(*saRole);
      for (auto it = links->GetIterator(); !it.AtEnd(); it.Next()) {
        refcnt_ptr<ICatToRC> link = it.Current();
        // Risk class first, then category, the order IsInRiskClass builds its key in. Repeated
        // links collapse into one entry.
        loaded.emplace(link->GetRiskClass()->GetExternalID(),
                       static_cast<KX_CATEGORY_NUMBER>(link->GetCategory()->GetExternalID()));
      }
      m_valueClassSet.Publish(std::make_shared<const valueClassSet_t>(std::move(loaded)));
      // Reached only after the new set has been published, so a failed load does not report
      // success.
      broker.Loaded("a value class load");
    } catch (const std::exception& e) {
      // Reported while the view lock is still held, as the exchange is; the
      // broker's outage is told through its agent's record.
      DIAG_LOG(m_logger, KxBrokerAgent::IsOutage(e) ? kstr::diag::LV_DEBUG : kstr::diag::LV_ERROR,
               "Error accessing value classes from Arbiter: " << e.what());
      broker.HandleException(e);
    }
  } catch (const std::exception& e) {
    // No broker agent, or the view lock failed.
    DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Error accessing value classes from Arbiter: " << e.what());
    // `broker` is out of scope here and itself() may be what threw, so the agent is looked up
    // again and may be null.
    if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) agent->HandleException(e);
  }
}

bool KxValueClassData::IsInRiskClass(RiskClassType_t type, KX_CATEGORY_NUMBER catId) const {
  const KxSnapshot<valueClassSet_t>::Reader links(m_valueClassSet);
  return links->count(valueClassKey_t(type, catId)) != 0;
}

void KxValueClassData::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  // Holding one copy keeps the count and the listed lines from the same set even if a load
  // publishes in between.
  const std::shared_ptr<const valueClassSet_t> links = m_valueClassSet.Copy();
  text << "Value class entries: " << links->size() << "\n";
  // The set's order makes the output stable: by risk class, then category, so (2, 10) prints as "
  // 2 = 10" ahead of "  4 = 10".
  for (const valueClassKey_t& k : *links) text << "  " << k.first << " = " << k.second << "\n";
  inspector.reportMultiLineValue("Value class data", text.str());
}
