/*
 * Brings the stored list of engine entries in line with the list loaded into m_data. Save compares
 * the two as sorted copies, leaves the differences in m_added and m_removed, and writes to the
 * view only when one of them has an entry. SendAlerts works from those same two lists, so it
 * reports nothing unless Save has run before it.
 */
#include "KxDBSaverSafeSearch.h"

#include <algorithm>
#include <iterator>
#include <list>
#include <vector>

#include "CompareNoCase.h"
#include "ISetting.h"
#include "ISettings.h"
#include "KxAlertingServiceBase.h"
#include "KxApplication.h"
#include "KxDBSaverSettings.h"
#include "KxDBSaverText.h"
#include "KxQRMSvrIniParameters.h"
#include "KxSmartProxy.h"
#include "KxUTF8String.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;
using namespace kstr::diag;

namespace {

const KxErrorCode kEngineAdded = 0x115B0005;
const KxErrorCode kEngineRemoved = 0x115B0006;

// Language part and name of "<tag>,<name>"; without a comma the whole entry
// is both.
std::pair<std::string, std::string> Split(const std::string& entry) {
  // Only the first comma divides, so "en-US,A,B" gives "en-US" and "A,B".
  const std::size_t comma = entry.find(',');
  if (comma == std::string::npos) return {entry, entry};
  return {entry.substr(0, comma), entry.substr(comma + 1)};
}

}  // namespace

// Both sorts and both set differences must use this one order, since std::set_difference needs its
// inputs sorted by the comparator it is given.
bool KxDBSaverSafeSearch::comparator(const std::string& a, const std::string& b) {
  return kstr::CompareNoCase(a, b) < 0;
}

void KxDBSaverSafeSearch::Save(kstr::PolicyBroker::IViewPtr view) {
  m_pView = view;
  Compare();
  Update();
}

void KxDBSaverSafeSearch::LoadExisting(SearchEngineList_wt& out) const {
  kstr::refcnt_ptr<MXE::ISetting> setting = kxdbsaver::FindSetting(*m_pView, kSetting);
  if (!setting) return;
  const kstr::Any value = setting->GetValue();
  const std::vector<std::string>& list = value.GetTextList();
  out.assign(list.begin(), list.end());
}

void KxDBSaverSafeSearch::Compare() {
  // Sorts a copy because Update stores m_data in its loaded order. Without a setting, stored stays
  // empty and every entry counts as added.
  SearchEngineList_wt db = m_data, stored;
  LoadExisting(stored);
  std::sort(db.begin(), db.end(), &comparator);
  std::sort(stored.begin(), stored.end(), &comparator);
  m_added.clear();
  m_removed.clear();
  // Duplicates are counted: an entry held twice in db and once in stored lands in m_added once.
  std::set_difference(db.begin(), db.end(), stored.begin(), stored.end(), std::back_inserter(m_added), &comparator);
  std::set_difference(stored.begin(), stored.end(), db.begin(), db.end(), std::back_inserter(m_removed), &comparator);
  for (const std::string& e : m_added) DIAG_LOG(m_logger, LV_DEBUG, "search filtering engine added: " << e);
  for (const std::string& e : m_removed) DIAG_LOG(m_logger, LV_DEBUG, "search filtering engine removed: " << e);
}

void KxDBSaverSafeSearch::Update() const {
  if (m_added.empty() && m_removed.empty()) return;
  // The whole list replaces the old value, so an entry that changed only in case gets its new
  // spelling as soon as some other entry differs.
  const kstr::Any value = kstr::Any::FromTextList(std::vector<std::string>(m_data.begin(), m_data.end()));
  if (kstr::refcnt_ptr<MXE::ISetting> setting = kxdbsaver::FindSetting(*m_pView, kSetting)) {
    setting->Checkout();
    setting->SetValue(value);
  } else {
    WebFilteringOf(*m_pView)->GetSettings()->AddSetting(kSetting, value);
  }
}

void KxDBSaverSafeSearch::SendAlerts() const {
  if (m_added.empty() && m_removed.empty()) return;
  const std::string alertTag = kstr::LangID::FromKestrion(KxQRMSvrIniParameters::getKestrionLanguage()).GetIETFTag();
  const std::string englishTag = kxdbsaver::EnglishLangID().GetIETFTag();

  KxSmartProxy<KxAlertingServiceBase> alerting(NONE);
  auto announce = [&](const SearchEngineList_wt& list, KxErrorCode event, const wchar_t* messageId) {
    KxWString text;
    for (const std::string& entry : list) {
      const auto [language, name] = Split(entry);
      // The two tests are independent and match the tag exactly, case included. On an English
      // server an "en-US" entry reaches both the alert and the event log; on a French one it
      // reaches only the log.
      if (language == alertTag) text += L"\n  " + makeWideString(name);
      if (language == englishTag && KxApplication::Exists()) {
        KxApplication::Itself()->Log(event, kxdbsaver::kSaverComponent, __FILE__, __LINE__, -1) << makeWideString(name) << std::ends;
      }
    }
    // One alert goes out per list, even when no entry matched the alert language and text is still
    // empty.
    alerting->RaiseAlert(L"mxe_system_safe_search", messageId, std::list<KxWString>{text},
                         std::list<KxWString>{L"mxe_product_mode_tessarine"});
  };
  // Added comes before removed, so a save that finds both raises its two alerts in that order.
  if (!m_added.empty()) announce(m_added, kEngineAdded, L"mxe_system_safe_search_added");
  if (!m_removed.empty()) announce(m_removed, kEngineRemoved, L"mxe_system_safe_search_removed");
}
