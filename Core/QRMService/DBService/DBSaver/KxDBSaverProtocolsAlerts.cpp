// The alerts and event-log entries of the protocols a save added and
// deleted; they run after the commit.
#include <list>

#include "ILoggingDisposition.h"
#include "KxAlertingServiceBase.h"
#include "KxApplication.h"
#include "KxDBSaverProtocols.h"
#include "KxDBSaverText.h"
#include "KxSmartProxy.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;

namespace {

const KxErrorCode kProtocolAdded = 0x115B0002;
const KxErrorCode kProtocolRemoved = 0x115B0004;
const wchar_t* const kProtocolAlertIndent = L"  ";
// Must stay equal to the permit value in KxDBSaverProtocols.cpp, or the alert would name another
// disposition than the one assigned.
const std::uint16_t kAlertPermit = 4;
// Logging dispositions that name a blocked and a permitted protocol.
enum eDisposition : std::int32_t { PROTO_BLOCKED = 1049, PROTO_NOT_BLOCKED = 1050 };

}  // namespace

// Raises at most two alerts, one for all added and one for all deleted protocols, but writes an
// event-log entry for each protocol.
void KxDBSaverProtocols::SendAlerts() const {
  // Returning here also spares the broker read and the alerting connection when nothing changed.
  if (m_addAlertList.empty() && m_removeAlertList.empty()) return;
  const kxdbsaver::AlertLanguage lang;
  kstr::LocString block, permit;
  LoadDispositions(block, permit);

  KxSmartProxy<KxAlertingServiceBase> alerting(NONE);
  if (!m_addAlertList.empty()) {
    KxWString text;
    for (const Protocol_wt& p : m_addAlertList) {
      // An initialDisp of 4 picks the permitted name, any other value the blocked one, matching
      // the choice in AddProtocol.
      const kstr::LocString& disposition = p.initialDisp == kAlertPermit ? permit : block;
      text += L"\n";
      text += kProtocolAlertIndent + lang.Text(p.protocolName) + L" - " + lang.Text(disposition);
      if (KxApplication::Exists()) {
        KxApplication::Itself()->Log(kProtocolAdded, kxdbsaver::kSaverComponent, __FILE__, __LINE__, -1)
            << lang.Logged(p.protocolName) << p.protocolNumber << lang.Logged(disposition) << p.initialDisp
            << std::ends;
      }
    }
    // The whole text is a single parameter, with one line per protocol, each starting with a line
    // break.
    alerting->RaiseAlert(L"mxe_system_db_updated", L"mxe_system_db_updated_prot_added", std::list<KxWString>{text},
                         std::list<KxWString>{L"mxe_product_mode_tessarine"});
  }
  if (!m_removeAlertList.empty()) {
    KxWString text;
    for (const Protocol_wt& p : m_removeAlertList) {
      text += L"\n";
      text += kProtocolAlertIndent + lang.Text(p.protocolName);
      if (KxApplication::Exists()) {
        KxApplication::Itself()->Log(kProtocolRemoved, kxdbsaver::kSaverComponent, __FILE__, __LINE__, -1)
            << lang.Logged(p.protocolName) << p.protocolNumber << std::ends;
      }
    }
    // Removed protocols are listed by name alone, as their records carry no disposition.
    alerting->RaiseAlert(L"mxe_system_db_updated", L"mxe_system_db_updated_prot_removed",
                         std::list<KxWString>{text});
  }
}

// Looks up the localized names by external id. A name that is not found stays empty, and the alert
// is still sent.
void KxDBSaverProtocols::LoadDispositions(kstr::LocString& block, kstr::LocString& permit) const {
  kstr::PolicyBroker::CollectionPtr<MXE::ILoggingDisposition> all =
      WebFilteringOf(*m_pView)->GetLoggingDispositions();
  for (auto it = all->GetIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<MXE::ILoggingDisposition> d = it.Current();
    if (d->GetExternalID() == PROTO_BLOCKED) block = d->GetLocName();
    if (d->GetExternalID() == PROTO_NOT_BLOCKED) permit = d->GetLocName();
  }
}
