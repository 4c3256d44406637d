/*
 * Fills the quota tables from the policy broker, once at construction and again whenever the
 * broker agent reports a change of the matching object type. Each load runs inside WithView, which
 * holds the view lock and turns an exception into a report to the agent. The directory and network
 * loads collect into local tables and swap them in only after a complete walk, when the view lock
 * is already released. The settings load instead writes each value as it finds it.
 */
#include "KxQuotaData_Broker.h"

#include <functional>

#include "BasicException.h"
#include "IClient.h"
#include "IRole.h"
#include "ISetting.h"
#include "ISettings.h"
#include "IView.h"
#include "IWebFiltering.h"
#include "KxBrokerAgent.h"
#include "KxGroup.h"
#include "KxNumericNetwork.h"
#include "KxUpdateOrder.h"
#include "MakeKxWString.h"
#include "Mutex.h"

using namespace kstr::PolicyBroker;
using namespace kstr::PolicyBroker::MXE;
using kstr::refcnt_ptr;

namespace {

const char kIntervalSetting[] = "QRMServer/Global/Quota/Interval";
const char kDefaultTimeSetting[] = "QRMServer/Global/Quota/DefaultTime";

// Runs `load` under the broker agent's view lock with its current view; an
// exception goes to HandleException and the load changes nothing.
void WithView(const std::function<void(const IViewPtr&, KxBrokerAgent&)>& load) {
  try {
    KxBrokerAgent& broker = KxBrokerAgent::itself();
    kstr::Lock<kstr::Mutex> viewLock(broker.GetViewLock());
    IViewPtr view = broker.GetView();
    if (!view) throw kstr::InvalidState("KxQuotaData_Broker", "no broker view (a new workspace is awaited)");
    load(view, broker);
    broker.Loaded("a quota load");
  } catch (const std::exception& e) {
    // Without an agent the exception ends here unreported; in either case the caller of the load
    // sees no exception and must judge success by its own flag.
    if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) agent->HandleException(e);
  }
}

}  // namespace

KxQuotaData_Broker::KxQuotaData_Broker(kstr::diag::KxLogger* logger) : KxQuotaData(logger) {
  // Virtual calls during construction run this class's versions, not overrides in a class derived
  // from it.
  LoadDirObjects();
  LoadNetworkObjects();
  LoadOtherObjects();
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->RegisterForUpdate(this, &KxQuotaData_Broker::LoadDirObjects, kDirectoryObjectType, KxUpdateOrder::Quotas);
    agent->RegisterForUpdate(this, &KxQuotaData_Broker::LoadNetworkObjects, kNetworkType, KxUpdateOrder::Quotas);
    agent->RegisterForUpdate(this, &KxQuotaData_Broker::LoadOtherObjects, kSettingType, KxUpdateOrder::Quotas);
    m_registered = true;
  }
}

KxQuotaData_Broker::~KxQuotaData_Broker() {
  if (!m_registered) return;
  // The agent is looked up again, not kept from construction, so an agent that is gone by now is
  // simply skipped.
  if (KxBrokerAgent* agent = KxBrokerAgent::Slot()) {
    agent->DeregisterForUpdate(this, &KxQuotaData_Broker::LoadDirObjects, kDirectoryObjectType);
    agent->DeregisterForUpdate(this, &KxQuotaData_Broker::LoadNetworkObjects, kNetworkType);
    agent->DeregisterForUpdate(this, &KxQuotaData_Broker::LoadOtherObjects, kSettingType);
  }
}

void KxQuotaData_Broker::LoadDirObjects() {
  userNameMap_t users;
  groupMap_t groups;
  domainMap_t domains;
  bool loaded = false;
  WithView([&](const IViewPtr& view, KxBrokerAgent&) {
    for (auto r = view->GetAllObjects<IRole>()->GetIterator(); !r.AtEnd(); r.Next()) {
      for (auto d = r.Current()->GetDirectoryObjects()->GetIterator(); !d.AtEnd(); d.Next()) {
        refcnt_ptr<IDirectoryObject> object = d.Current();
        refcnt_ptr<IClientRule> rule = object->GetClientRule();
        // No rule means no entry, so lookups give -1. A rule with 0 minutes is stored and answers
        // 0, unlike in the network load.
        if (!rule) continue;
        const std::uint16_t minutes = rule->GetQuotaTime();
        const std::uint32_t account = object->GetAccount();
        const KxWString path = MakeKxWString(object->GetPath());
        switch (account) {
          case IDirectoryObject::User:
            // emplace keeps the first entry for a path, so when two roles name the same user the
            // role met first decides. Groups and domains follow the same rule.
            users.emplace(KxUser(path), minutes);
            break;
          case IDirectoryObject::Group:
            // Group keys are plain text compared exactly, so the path must be lower-cased here to
            // meet the lower-case text that lookups pass.
            groups.emplace(KxGroup(path).getLowerPath(), minutes);
            break;
          case IDirectoryObject::Domain:
            domains.emplace(KxDirectoryPath(path), minutes);
            break;
          default:
            break;
        }
      }
    }
    // Stays false when the walk throws halfway, so partly filled tables are dropped and the
    // previous ones remain.
    loaded = true;
  });
  if (loaded) ExchangeDirectoryTables(users, groups, domains);
}

void KxQuotaData_Broker::LoadNetworkObjects() {
  kstr::diag::KxLogger log("FilteringService.Quota");
  networkVector_t networks;
  bool loaded = false;
  WithView([&](const IViewPtr& view, KxBrokerAgent&) {
    networkVector_t ranges;
    for (auto r = view->GetAllObjects<IRole>()->GetIterator(); !r.AtEnd(); r.Next()) {
      for (auto n = r.Current()->GetNetworks()->GetIterator(); !n.AtEnd(); n.Next()) {
        refcnt_ptr<INetwork> network = n.Current();
        refcnt_ptr<IClientRule> rule = network->GetClientRule();
        // A 0-minute network is left out, so its addresses fall through to a wider range if one
        // holds them.
        if (!rule || rule->GetQuotaTime() == 0) continue;
        const IPRange range = network->GetRange();
        _networkRange entry;
        if (!KxNumericNetwork(range, entry.beginIP, entry.endIP, log, "quota")) continue;
        entry.quotaTime = static_cast<short>(rule->GetQuotaTime());
        if (entry.beginIP == entry.endIP) {
          networks.insert(networks.begin(), entry);
        } else {
          ranges.push_back(entry);
        }
      }
    }
    // Ranges follow all single addresses in the order they were met, because the lookup stops at
    // the first match.
    networks.insert(networks.end(), ranges.begin(), ranges.end());
    loaded = true;
  });
  if (loaded) ExchangeNetworks(networks);
}

void KxQuotaData_Broker::LoadOtherObjects() {
  WithView([&](const IViewPtr&, KxBrokerAgent& broker) {
    refcnt_ptr<IWebFiltering> webFiltering = broker.GetWebFiltering();
    refcnt_ptr<ISettings> settings = webFiltering->GetSettings();
    if (!settings) throw kstr::InvalidState("KxQuotaData_Broker", "no settings object");
    for (auto s = settings->GetSettings()->GetIterator(); !s.AtEnd(); s.Next()) {
      const std::string name = s.Current()->GetName();
      if (name == kIntervalSetting) {
        // Only the low 16 bits count, read as signed: 40000 gives -25536. An absent setting leaves
        // the current value alone.
        SetIntervalTime(static_cast<short>(s.Current()->GetValue().GetUnit() & 0xFFFF));
      } else if (name == kDefaultTimeSetting) {
        SetDefaultTime(static_cast<short>(s.Current()->GetValue().GetUnit() & 0xFFFF));
        // Must follow the store of the time, as readers take the version first. It moves on even
        // if the value is the same as before.
        incrementCurDefaultTimeVer();
      }
    }
    incrementCurrentConfigKey();
  });
}
