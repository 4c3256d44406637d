// Seeds of the objects the database saver reuses or cleans up.
#include <stdexcept>

#include "ICategoryNotification.h"
#include "IKeyword.h"
#include "IProtocolNotification.h"
#include "ILoggingDisposition.h"
#include "IUnfilteredUrl.h"
#include "KxLanguages.h"
#include "RoleBuilder.h"

using namespace kstr::PolicyBroker::MXE;

namespace kxtest {

namespace {

// Finds a category by its external number, first among those the role lists, then in the whole
// view. If number 5 occurs in both places, the role's own is returned.
kstr::refcnt_ptr<ICategory> AnyCategory(const kstr::PolicyBroker::IView& view, const IRole& role,
                                        std::int32_t number) {
  for (auto it = role.GetCategories()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == number) return it.Current();
  }
  for (auto it = view.GetAllObjects<ICategory>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == number) return it.Current();
  }
  // Callers use the result without a null check, so a miss has to throw.
  throw std::invalid_argument("no category " + std::to_string(number));
}

// Protocol counterpart of AnyCategory(): the role's protocols take precedence over the rest of the
// view, and an unknown number throws instead of returning null.
kstr::refcnt_ptr<IProtocol> AnyProtocol(const kstr::PolicyBroker::IView& view, const IRole& role,
                                        std::int16_t number) {
  for (auto it = role.GetProtocols()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetProtocolId() == number) return it.Current();
  }
  for (auto it = view.GetAllObjects<IProtocol>()->GetIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetProtocolId() == number) return it.Current();
  }
  throw std::invalid_argument("no protocol " + std::to_string(number));
}

}  // namespace

// The characters are stored as raw bytes without a terminating zero: "ab" becomes the two bytes
// 0x61 and 0x62, and an empty text an empty criterion.
RoleBuilder& RoleBuilder::Criterion(std::int16_t protocol, const std::string& text) {
  AnyProtocol(*m_view, *m_role, protocol)->AddCriterion(std::vector<unsigned char>(text.begin(), text.end()));
  return *this;
}

RoleBuilder& RoleBuilder::NamedProtocolDisposition(const std::string& name, ProtocolDisposition::Action action,
                                                   bool log, const BandwidthOptimization& bandwidth) {
  m_role->AddProtocolDisposition(kstr::LocString(kstr::LangID(), name), action, log, bandwidth);
  return *this;
}

// The notification is added to this role even when the protocol was found elsewhere in the view.
RoleBuilder& RoleBuilder::ProtocolNotification(std::int16_t protocol) {
  AddProtocolNotification(*m_role, AnyProtocol(*m_view, *m_role, protocol).get());
  return *this;
}

RoleBuilder& RoleBuilder::Disposition(const std::string& name, CategoryDisposition::Action action,
                                      bool blockKeywords, const BandwidthOptimization& bandwidth,
                                      const std::vector<std::int16_t>& blockedFileTypes) {
  auto d = m_role->AddCategoryDisposition(kstr::LocString(kstr::LangID(), name), action, blockKeywords, bandwidth);
  // With an empty list the setter is not called at all, so the disposition keeps the file types it
  // was created with.
  if (!blockedFileTypes.empty()) d->SetBlockedFileTypes(blockedFileTypes);
  return *this;
}

// The parent must have been added before its child. The child goes into this role, wherever the
// parent was found.
RoleBuilder& RoleBuilder::ChildCategory(std::int32_t number, const std::string& name, std::int32_t parent) {
  // Looked up before anything is added, so an unknown parent throws and leaves the model as it
  // was.
  kstr::refcnt_ptr<ICategory> p = AnyCategory(*m_view, *m_role, parent);
  m_role->AddCategory(p.get(), kstr::LocString(kstr::LangID(), name), number);
  return *this;
}

// Changes the found category itself, which may come from outside this role when the role does not
// list that number.
RoleBuilder& RoleBuilder::AddedByApi(std::int32_t category) {
  AnyCategory(*m_view, *m_role, category)->SetAddedByAPI(true);
  return *this;
}

// Each call adds a new object for the category, even with an empty list; a second call does not
// extend the first one's object.
RoleBuilder& RoleBuilder::CustomUrls(std::int32_t number, const std::vector<std::string>& urls) {
  kstr::refcnt_ptr<ICustomizedUrl> o = m_role->AddCustomizedUrl(*AnyCategory(*m_view, *m_role, number));
  for (const std::string& u : urls) o->AddString(u);
  return *this;
}

// Works as CustomUrls() does, with the strings passed on unparsed.
RoleBuilder& RoleBuilder::CustomIps(std::int32_t number, const std::vector<std::string>& ips) {
  kstr::refcnt_ptr<ICustomizedIp> o = m_role->AddCustomizedIp(*AnyCategory(*m_view, *m_role, number));
  for (const std::string& ip : ips) o->AddString(ip);
  return *this;
}

// The keyword text is fixed, so a test chooses only which category carries it.
RoleBuilder& RoleBuilder::Keyword(std::int32_t category) {
  AddKeyword(*m_role, AnyCategory(*m_view, *m_role, category).get())->AddKeyword("seed");
  return *this;
}

RoleBuilder& RoleBuilder::UnfilteredUrl(std::int32_t category, const std::string& url) {
  AddUnfilteredUrl(*m_role, AnyCategory(*m_view, *m_role, category).get(), url);
  return *this;
}

RoleBuilder& RoleBuilder::CategoryNotification(std::int32_t category, bool log) {
  AddCategoryNotification(*m_role, AnyCategory(*m_view, *m_role, category).get(), log);
  return *this;
}

// The name is stored under the default language, and a French text is added beside it on request.
RoleBuilder& RoleBuilder::LoggingDisposition(std::int32_t id, const std::string& name, const std::string& french) {
  kstr::LocString text(kstr::LangID(), name);
  // An empty string means no French entry, not an empty French text.
  if (!french.empty()) text.Set(kstr::LangID::FromKestrion(KxLanguages::fr), french);
  AddLoggingDisposition(*m_role, id, text);
  return *this;
}

}  // namespace kxtest
