/*
 * Brings the root role's protocol groups, protocols and criteria into line with the lists loaded
 * from the master database. Save reads the broker's state into the same record types, compares
 * groups first and protocols second, and applies the differences to objects looked up by external
 * id. The order protects references: new groups exist before protocols are put into them, and
 * vanished groups go last. Protocols added or deleted on the way are noted in two lists, from
 * which SendAlerts later builds its messages.
 */
#include "KxDBSaverProtocols.h"

#include <map>
#include <stdexcept>

#include "IProtocolCriterion.h"
#include "IProtocolNotification.h"
#include "KxApplication.h"
#include "KxCompareVectors.h"
#include "KxDBSaverReferences.h"
#include "KxDBSaverText.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUTF8String.h"

using namespace kstr::WebFilter::DBSaver;
namespace MXE = kstr::PolicyBroker::MXE;
using namespace kstr::diag;
using kstr::PolicyBroker::CollectionPtr;

namespace {

const KxErrorCode kProtocolMoved = 0x10010001;
// The initialDisp value that stands for permit; AddProtocol turns any other value into block.
const std::uint16_t kProtocolPermit = 4;
// Bandwidth part of the disposition given to new protocols. FindMatchingDisposition compares its
// limit, default flag and block type, so changing one of them makes new protocols use another
// disposition.
const MXE::BandwidthOptimization kNewProtocolBandwidth(MXE::BandwidthOptimization::None, true, 50);

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) at -O2 on "literal" + a temporary.
std::string Quoted(const kstr::LocString& name) {
  // The result ends in a space so that a number can follow: Quake and 30 are logged as "Quake"
  // (30).
  std::string text(1, '"');
  text += kxdbsaver::EnglishName(name);
  text += "\" ";
  return text;
}

}  // namespace

void KxDBSaverProtocols::Save(kstr::PolicyBroker::IViewPtr viewToUse) {
  // The view is kept after Save returns, because SendAlerts reads the disposition names through
  // it.
  m_pView = viewToUse;
  // Both checks come before any broker read.
  if (!KxQRMSvrIniParameters::getLoadProtocols()) {
    DIAG_LOG(m_logger, LV_DEBUG, "Bypassing Load Protocols.");
    return;
  }
  // Without this return an empty list would make the existing groups, except "User-Defined", look
  // deleted.
  if (m_protocols.categories.empty()) {
    DIAG_LOG(m_logger, LV_WARN, "Database Protocol list is empty.");
    return;
  }
  IRolePtr root = RootRoleOf(*m_pView);
  ProtocolCategories_wt existing;
  LoadProtocols(root, existing);
  // Print builds its whole text before it logs, so the level is checked first to spare that work.
  if (m_logger.isEnabled(LV_DEBUG)) {
    Print("Existing Protocols:", existing.categories);
    Print("Database Protocols:", m_protocols.categories);
  }
  ProtocolCategoryList_wt added, deleted, updated;
  // The broker's list goes first, so "added" means present in the database but not in the broker,
  // and "deleted" the reverse.
  KxCompareVectors(existing.categories, m_protocols.categories, &ProtocolGroupMain, &ProtocolGroupLite, added,
                   deleted, updated);
  AddProtocolGroups(root, added);
  UpdateProtocolGroups(root, updated);
  // Runs between adding and deleting groups. If protocol 30 moves from vanished group 3 to new
  // group 7, group 7 already exists when the protocol gets its new parent, and group 3 is deleted
  // after the protocol has left it.
  CompareAndUpdateProtocols(root, m_protocols.categories, existing.categories);
  DeleteProtocolGroups(root, deleted);
}

// Works in two passes: the groups are collected first, then each protocol is hung on the group
// record with its parent's number.
void KxDBSaverProtocols::LoadProtocols(const IRolePtr& role, ProtocolCategories_wt& out) const {
  CollectionPtr<MXE::IProtocolGroup> groups = role->GetProtocolGroups();
  for (auto it = groups->GetIterator(); !it.AtEnd(); it.Next()) {
    ProtocolCategory_wt g;
    g.categoryNumber = static_cast<std::int16_t>(it.Current()->GetExternalID());
    g.categoryName = it.Current()->GetLocName();
    out.categories.push_back(std::move(g));
  }
  CollectionPtr<MXE::IProtocol> protocols = role->GetProtocols();
  for (auto it = protocols->GetIterator(); !it.AtEnd(); it.Next()) {
    IProtocolPtr p = it.Current();
    IProtocolGroupPtr parent = p->GetParent();
    // A protocol without a parent takes no part in the comparison.
    if (!parent) continue;
    const std::int16_t groupNumber = static_cast<std::int16_t>(parent->GetExternalID());
    // Points into out.categories; this stays valid because the second pass adds no groups.
    ProtocolCategory_wt* group = nullptr;
    for (ProtocolCategory_wt& g : out.categories) {
      if (g.categoryNumber == groupNumber) {
        group = &g;
        break;
      }
    }
    // A protocol of a group this role does not own takes no part.
    if (!group) continue;
    // initialDisp is not read from the broker. These records also end up in the removal list,
    // whose alert does not print it.
    Protocol_wt r;
    r.protocolNumber = static_cast<std::int16_t>(p->GetExternalID());
    // The protocol carries its group number itself, since the lists are flattened later and
    // DeleteProtocols still has to recognise the "User-Defined" group.
    r.categoryNumber = group->categoryNumber;
    r.protocolName = p->GetLocName();
    MXE::ProtocolCriterionCollectionPtr criteria = p->GetCritera();
    for (auto c = criteria->GetIterator(); !c.AtEnd(); c.Next()) {
      // The stored blob is turned into the text form that the database records use.
      r.criteria.push_back(ProtocolCriterion_wt{MXE::IProtocolCriterion::BlobToLegacy(c.Current()->GetData())});
    }
    group->protocols.push_back(std::move(r));
  }
}

void KxDBSaverProtocols::CompareAndUpdateProtocols(const IRolePtr& role, const ProtocolCategoryList_wt& db,
                                                   const ProtocolCategoryList_wt& om) {
  // Protocols are compared across all groups at once, so one that changed its group can be paired
  // with its old record and given a new parent, instead of being deleted and created again with
  // its references lost.
  ProtocolList_wt dbProtocols, omProtocols;
  for (const ProtocolCategory_wt& g : db) dbProtocols.insert(dbProtocols.end(), g.protocols.begin(), g.protocols.end());
  for (const ProtocolCategory_wt& g : om) omProtocols.insert(omProtocols.end(), g.protocols.begin(), g.protocols.end());
  ProtocolList_wt added, deleted, edited;
  KxCompareVectors(omProtocols, dbProtocols, &ProtocolMain, &ProtocolLite, added, deleted, edited);
  AddProtocols(role, added);
  UpdateProtocols(role, edited);
  DeleteProtocols(role, deleted);
  // Covers all database protocols, not just the edited ones, and runs after the additions so that
  // new protocols are found too. Those already have their criteria, so nothing more is written for
  // them.
  UpdateCriterion(role, dbProtocols);
}

// Takes info by value and appends to it, so the whole list becomes one log entry.
void KxDBSaverProtocols::Print(std::string info, const ProtocolCategoryList_wt& list) const {
  for (const ProtocolCategory_wt& g : list) {
    info += "\n " + Quoted(g.categoryName) + "(" + std::to_string(g.categoryNumber) + ")";
    for (const Protocol_wt& p : g.protocols) {
      info += "\n   " + Quoted(p.protocolName) + "(" + std::to_string(p.protocolNumber) + ")";
    }
  }
  DIAG_LOG(m_logger, LV_DEBUG, info);
}

void KxDBSaverProtocols::AddProtocolGroups(const IRolePtr& role, const ProtocolCategoryList_wt& added) const {
  for (const ProtocolCategory_wt& g : added) {
    DIAG_LOG(m_logger, LV_DEBUG,
             "protocol group added: " << Quoted(g.categoryName) << "(" << g.categoryNumber << ")");
    role->AddProtocolGroup(g.categoryName, g.categoryNumber);
  }
}

void KxDBSaverProtocols::UpdateProtocolGroups(const IRolePtr& role, const ProtocolCategoryList_wt& updated) const {
  for (const ProtocolCategory_wt& g : updated) {
    IProtocolGroupPtr group = FindProtocolGroup(role, g.categoryNumber);
    if (!group) {
      DIAG_LOG(m_logger, LV_ERROR, "Protocol Group not found: " << g.categoryNumber);
      continue;
    }
    DIAG_LOG(m_logger, LV_DEBUG,
             "protocol group updated: " << Quoted(g.categoryName) << "(" << g.categoryNumber << ")");
    group->Checkout();
    group->SetLocName(g.categoryName);
  }
}

// Empties each vanished group of protocols that belong to others, then deletes it. Custom
// protocols survive by moving to "User-Defined".
void KxDBSaverProtocols::DeleteProtocolGroups(const IRolePtr& role, const ProtocolCategoryList_wt& deleted) const {
  for (const ProtocolCategory_wt& g : deleted) {
    // "User-Defined" is not the database's: custom protocols move into it.
    if (g.categoryNumber == USER_DEFINED_GROUP_EXT_ID) continue;
    IProtocolGroupPtr group = FindProtocolGroup(role, g.categoryNumber);
    if (!group) {
      DIAG_LOG(m_logger, LV_ERROR, "Protocol Group not found: " << g.categoryNumber);
      continue;
    }
    // The whole view is searched, not just this role, because a protocol owned elsewhere can have
    // one of this role's groups as its parent.
    CollectionPtr<MXE::IProtocol> all = m_pView->GetAllObjects<MXE::IProtocol>();
    for (auto it = all->GetEditIterator(); !it.AtEnd(); it.Next()) {
      IProtocolPtr p = it.Current();
      // Compares object pointers, which relies on the view handing out one object per group.
      if (p->GetParent().get() != group.get()) continue;
      kstr::PolicyBroker::IVersionedObjectPtr owner = p->GetOwner();
      // The role's own protocols are not moved; CompareAndUpdateProtocols has already dealt with
      // them.
      if (owner && owner->GetID() == role->GetID()) continue;
      // Looked up only once there is a protocol to move, so a missing "User-Defined" group does
      // not stop a save that has no need of it.
      IProtocolGroupPtr userDefined = FindProtocolGroup(role, USER_DEFINED_GROUP_EXT_ID);
      if (!userDefined) throw std::runtime_error("User-Defined Protocol Group not found. Bailing out");
      p->Checkout();
      p->SetParent(userDefined.get());
      // Without a running application the event-log entry is dropped, but the move still stands.
      if (KxApplication::Exists()) {
        const KxWString text = L"Custom Protocol: \"" + makeWideString(p->GetName()) +
                               L"\" moved to Protocol Group \"User-Defined\".";
        KxApplication::Itself()->Log(kProtocolMoved, kxdbsaver::kSaverComponent, __FILE__, __LINE__, -1) << text << std::ends;
      }
    }
    DIAG_LOG(m_logger, LV_DEBUG,
             "protocol group deleted: " << Quoted(g.categoryName) << "(" << g.categoryNumber << ")");
    group->Delete();
  }
}

// A protocol whose group cannot be found is logged and skipped, so it is not reported in the
// alerts either.
void KxDBSaverProtocols::AddProtocols(const IRolePtr& role, const ProtocolList_wt& added) {
  for (const Protocol_wt& p : added) {
    IProtocolGroupPtr group = FindProtocolGroup(role, p.categoryNumber);
    if (!group) {
      DIAG_LOG(m_logger, LV_ERROR, "Protocol Group not found: " << p.categoryNumber);
      continue;
    }
    AddProtocol(role, group, p);
  }
}

// Creates the protocol with its criteria, then assigns it one disposition in the role's template
// and in those protocol sets that take one.
void KxDBSaverProtocols::AddProtocol(const IRolePtr& role, const IProtocolGroupPtr& group,
                                     const Protocol_wt& protocol) {
  DIAG_LOG(m_logger, LV_DEBUG,
           "protocol " << Quoted(protocol.protocolName) << "(" << protocol.protocolNumber << ") added to "
                       << Quoted(group->GetLocName()) << "(" << group->GetExternalID() << ")");
  IProtocolPtr created = role->AddProtocol(group.get(), protocol.protocolName, protocol.protocolNumber);
  m_addAlertList.push_back(protocol);
  AddCriterion(created, protocol.criteria);

  // An initialDisp of 4 gives Permit; 0 or 5, for example, gives Block.
  const Action action = protocol.initialDisp == kProtocolPermit ? MXE::ProtocolDisposition::Permit
                                                        : MXE::ProtocolDisposition::Block;
  IProtocolDispositionPtr disposition = FindMatchingDisposition(role, action, false, kNewProtocolBandwidth);
  // A role may have no template; the protocol sets below are handled all the same.
  if (kstr::refcnt_ptr<MXE::IProtocolSetTemplate> tpl = role->GetProtocolSetTemplate()) {
    tpl->Checkout();
    tpl->AssignDisposition(*created, *disposition, 0);
  }
  CollectionPtr<MXE::IProtocolSet> sets = role->GetProtocolSets();
  for (auto it = sets->GetEditIterator(); !it.AtEnd(); it.Next()) {
    kstr::refcnt_ptr<MXE::IProtocolSet> set = it.Current();
    const MXE::IProtocolSet::Mode mode = set->GetMode();
    // Sets in these two modes get no entry for the new protocol and are not checked out.
    if (mode == MXE::IProtocolSet::PermitAll || mode == MXE::IProtocolSet::MonitorOnly) continue;
    set->Checkout();
    set->AssignDisposition(*created, *disposition);
  }
}

// Returns the first disposition that agrees in action, log flag and all three bandwidth values,
// and otherwise adds one with an empty name. Reuse keeps a batch of new protocols from needing a
// disposition each.
KxDBSaverProtocols::IProtocolDispositionPtr KxDBSaverProtocols::FindMatchingDisposition(
    const IRolePtr& role, Action action, bool log, const MXE::BandwidthOptimization& bw) const {
  CollectionPtr<MXE::IProtocolDisposition> dispositions = role->GetProtocolDispositions();
  for (auto it = dispositions->GetEditIterator(); !it.AtEnd(); it.Next()) {
    IProtocolDispositionPtr d = it.Current();
    const MXE::IProtocolDispositionData data = d->GetData();
    const MXE::BandwidthOptimization& have = data.GetBandwidth();
    if (have.GetLimit() == bw.GetLimit() && have.GetUseDefaultBandwidth() == bw.GetUseDefaultBandwidth() &&
        have.GetBlockType() == bw.GetBlockType() && data.GetAction() == static_cast<std::uint32_t>(action) &&
        data.GetLog() == log) {
      return d;
    }
  }
  return role->AddProtocolDisposition(kstr::LocString(), action, log, bw);
}

// Writes name and parent only; changed criteria are left to UpdateCriterion.
void KxDBSaverProtocols::UpdateProtocols(const IRolePtr& role, const ProtocolList_wt& edited) const {
  for (const Protocol_wt& p : edited) {
    IProtocolPtr protocol = FindProtocol(role, p.protocolNumber);
    if (!protocol) {
      DIAG_LOG(m_logger, LV_ERROR, "Protocol not found: " << p.protocolNumber);
      continue;
    }
    IProtocolGroupPtr group = FindProtocolGroup(role, p.categoryNumber);
    if (!group) {
      DIAG_LOG(m_logger, LV_ERROR, "Protocol Group not found: " << p.categoryNumber);
      continue;
    }
    DIAG_LOG(m_logger, LV_DEBUG, "protocol updated: " << Quoted(p.protocolName) << "(" << p.categoryNumber << ")");
    protocol->Checkout();
    // Name and parent are compared separately, so a renamed protocol does not have its parent set
    // again.
    if (protocol->GetLocName().Compare(p.protocolName) != 0) protocol->SetLocName(p.protocolName);
    if (protocol->GetParent().get() != group.get()) protocol->SetParent(group.get());
  }
}

void KxDBSaverProtocols::DeleteProtocols(const IRolePtr& role, const ProtocolList_wt& deleted) {
  for (const Protocol_wt& p : deleted) {
    // A protocol in "User-Defined" is an administrator's, not the database's.
    if (p.categoryNumber == USER_DEFINED_GROUP_EXT_ID) continue;
    IProtocolPtr protocol = FindProtocol(role, p.protocolNumber);
    if (!protocol) {
      DIAG_LOG(m_logger, LV_ERROR, "Protocol not found: " << p.protocolNumber);
      continue;
    }
    DIAG_LOG(m_logger, LV_DEBUG, "protocol deleted: " << Quoted(p.protocolName) << "(" << p.categoryNumber << ")");
    // Notifications, protocol sets and templates that refer to the protocol must let go of it
    // before it is deleted, or they would be left pointing at a missing object.
    DeleteNotifications(protocol);
    RemoveRef<MXE::IProtocolSet>(protocol);
    RemoveRef<MXE::IProtocolSetTemplate>(protocol);
    protocol->Delete();
    // Noted after the deletion, so skipped protocols and those not found are not reported as
    // removed.
    m_removeAlertList.push_back(p);
  }
}

void KxDBSaverProtocols::DeleteNotifications(const IProtocolPtr& protocol) const {
  kxdbsaver::DeleteReferrers<MXE::IProtocolNotification>(
      *m_pView, *protocol, [](const MXE::IProtocolNotification& n) { return n.GetProtocol(); });
}

// T is the kind of object that holds entries for protocols: IProtocolSet or IProtocolSetTemplate.
template <class T>
void KxDBSaverProtocols::RemoveRef(const IProtocolPtr& protocol) const {
  kxdbsaver::RemoveEntries<T>(*m_pView, *protocol);
}

// Matches criteria by their text and writes just the difference. With A and B stored and B and C
// in the database, B is struck from the map, C is added, and A is left over and deleted.
void KxDBSaverProtocols::UpdateCriterion(const IRolePtr& role, const ProtocolList_wt& protocols) const {
  for (const Protocol_wt& p : protocols) {
    IProtocolPtr protocol = FindProtocol(role, p.protocolNumber);
    if (!protocol) {
      DIAG_LOG(m_logger, LV_ERROR, "Protocol not found: " << p.protocolNumber);
      continue;
    }
    std::map<KxWString, kstr::refcnt_ptr<MXE::IProtocolCriterion>> stored;
    MXE::ProtocolCriterionCollectionPtr criteria = protocol->GetCritera();
    for (auto it = criteria->GetIterator(); !it.AtEnd(); it.Next()) {
      stored[MXE::IProtocolCriterion::BlobToLegacy(it.Current()->GetData())] = it.Current();
    }
    ProtocolCriterionList_wt add;
    for (const ProtocolCriterion_wt& c : p.criteria) {
      auto found = stored.find(c.rawStr);
      if (found != stored.end()) {
        stored.erase(found);
      } else {
        add.push_back(c);
      }
    }
    // The client checks the protocol out on each criterion change.
    AddCriterion(protocol, add);
    // Whatever is still in the map had no match in the database. When both lists agree, nothing is
    // added or deleted and the protocol stays untouched.
    for (auto& entry : stored) entry.second->Delete();
  }
}

// LegacyToBlob must undo BlobToLegacy: if the text read back differed from the text written, the
// next save would replace the criterion again.
void KxDBSaverProtocols::AddCriterion(const IProtocolPtr& protocol, const ProtocolCriterionList_wt& criteria) const {
  for (const ProtocolCriterion_wt& c : criteria) {
    protocol->AddCriterion(MXE::IProtocolCriterion::LegacyToBlob(c.rawStr));
  }
}

// Searches a freshly fetched collection on each call, so protocols added earlier in the same save
// can be found. Returns an empty pointer if there is none; the edit iterator yields objects the
// caller may change.
KxDBSaverProtocols::IProtocolPtr KxDBSaverProtocols::FindProtocol(const IRolePtr& role, std::int16_t number) const {
  CollectionPtr<MXE::IProtocol> all = role->GetProtocols();
  for (auto it = all->GetEditIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == static_cast<std::int32_t>(number)) return it.Current();
  }
  return IProtocolPtr();
}

// Works like FindProtocol; callers must check for an empty pointer before they use the group.
KxDBSaverProtocols::IProtocolGroupPtr KxDBSaverProtocols::FindProtocolGroup(const IRolePtr& role,
                                                                            std::int16_t number) const {
  CollectionPtr<MXE::IProtocolGroup> all = role->GetProtocolGroups();
  for (auto it = all->GetEditIterator(); !it.AtEnd(); it.Next()) {
    if (it.Current()->GetExternalID() == static_cast<std::int32_t>(number)) return it.Current();
  }
  return IProtocolGroupPtr();
}
