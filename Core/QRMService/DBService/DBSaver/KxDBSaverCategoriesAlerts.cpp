// The alerts and event-log entries of the categories a save added and
// deleted; they run after the commit.
#include <list>

#include "ILoggingDisposition.h"
#include "KxAlertingServiceBase.h"
#include "KxApplication.h"
#include "KxDBSaverCategories.h"
#include "KxDBSaverText.h"
#include "KxSmartProxy.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;

namespace {

const KxErrorCode kCategoryAdded = 0x115B0001;
const KxErrorCode kCategoryRemoved = 0x115B0003;
const wchar_t* const kCategoryAlertIndent = L"  ";

// Logging disposition ids and the initial-disposition codes they name.
const struct {
  std::int32_t externalId;
  std::uint16_t code;
} kDispositionNames[] = {{1025, 0}, {1043, 2}, {1040, 3}, {1026, 4}};

}  // namespace

void KxDBSaverCategories::SendAlerts() const {
  if (m_addAlertList.empty() && m_removeAlertList.empty()) return;
  const kxdbsaver::AlertLanguage lang;
  dispMap_t dispositions;
  LoadDispositions(dispositions);

  KxSmartProxy<KxAlertingServiceBase> alerting(NONE);
  if (!m_addAlertList.empty()) {
    KxWString text;
    for (const Category_wt& c : m_addAlertList) {
      const kstr::LocString& disposition = dispositions[c.initialDisp];
      text += L"\n";
      text += kCategoryAlertIndent + lang.Text(c.categoryName) + L" - " + lang.Text(disposition);
      if (KxApplication::Exists()) {
        KxApplication::Itself()->Log(kCategoryAdded, kxdbsaver::kSaverComponent, __FILE__, __LINE__, -1)
            << lang.Logged(c.categoryName) << c.categoryNumber << lang.Logged(disposition) << c.initialDisp
            << std::ends;
      }
    }
    alerting->RaiseAlert(L"mxe_system_db_updated", L"mxe_system_db_updated_cat_added", std::list<KxWString>{text},
                         std::list<KxWString>{L"mxe_product_mode_tessarine"});
  }
  if (!m_removeAlertList.empty()) {
    KxWString text;
    for (const Category_wt& c : m_removeAlertList) {
      text += L"\n";
      text += kCategoryAlertIndent + lang.Text(c.categoryName);
      if (KxApplication::Exists()) {
        KxApplication::Itself()->Log(kCategoryRemoved, kxdbsaver::kSaverComponent, __FILE__, __LINE__, -1)
            << lang.Logged(c.categoryName) << c.categoryNumber << std::ends;
      }
    }
    alerting->RaiseAlert(L"mxe_system_db_updated", L"mxe_system_db_updated_cat_removed",
                         std::list<KxWString>{text});
  }
}

void KxDBSaverCategories::LoadDispositions(dispMap_t& map) const {
  kstr::PolicyBroker::CollectionPtr<MXE::ILoggingDisposition> all =
      WebFilteringOf(*m_pView)->GetLoggingDispositions();
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<MXE::ILoggingDisposition> d = it.Current();
    for (const auto& entry : kDispositionNames) {
      if (d->GetExternalID() == entry.externalId) map[entry.code] = d->GetLocName();
    }
  }
}
