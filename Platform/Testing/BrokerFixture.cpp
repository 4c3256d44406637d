#include "BrokerFixture.h"
#include "ClearPassword.h"

#include <atomic>

#include "IWebFiltering.h"
#include "Library.h"

namespace kxtest {

using namespace kstr::PolicyBroker;

BrokerFixture::BrokerFixture() {
  static std::atomic<int> s_count{0};
  m_host = "inproc-" + std::to_string(++s_count);
  m_store = PolicyDB::SqlDatastore::OpenSqlite(":memory:");
  m_store->SetHashIterations(10);  // hashing speed is not under test
  m_store->AddUser(kUser, kstr::MakePassword(kPassword));
  const ReqDescriptor models[] = {{"OMBase", 2, 2}, {"OMCommon", 5, 5}, {"OMMXE", 11, 11}};
  Library::Init(models, models + 3, true);
  Library::RegisterDatastore(m_host, Port(), m_store);
}

BrokerFixture::~BrokerFixture() { Library::UnregisterDatastore(m_host, Port()); }

void BrokerFixture::AddUser(const std::string& name, const kstr::Password& password) {
  m_store->AddUser(name, password);
}

IWorkspacePtr BrokerFixture::NewWorkspace(const std::string& user, const kstr::Password& password) {
  return Library::CreateWorkspace(m_host, Port(), Identity(user), password, kstr::LangID());
}

void BrokerFixture::SeedMinimalModel() {
  IWorkspacePtr ws = NewWorkspace();
  IViewPtr view = ws->CreateView(IWorkspace::LatestView);
  kstr::refcnt_ptr<MXE::IWebFiltering> wf = MXE::AddWebFiltering(*view, kstr::LocString(kstr::LangID(), "Web Filtering"));
  kstr::refcnt_ptr<MXE::IRole> root = wf->AddRootRole(kstr::LocString(kstr::LangID(), "Root"));
  root->AddSubRole(kstr::LocString(kstr::LangID(), "Super Administrator"));
  view->Checkin();
}

}  // namespace kxtest
