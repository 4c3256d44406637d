/*
 * Declares a saver that is used in three steps: the caller fills the list behind GetProtocolRef,
 * calls Save, and calls SendAlerts after the commit. Save leaves behind what the last step needs,
 * namely the added and deleted protocols and the view. The private methods each handle one kind of
 * change and share that state.
 */
#ifndef KXDBSAVERPROTOCOLS_H
#define KXDBSAVERPROTOCOLS_H

#include <cstdint>
#include <string>

#include "IProtocolSet.h"
#include "IRole.h"
#include "KxDBSaverBase.h"
#include "KxDBSaverTypes.h"
#include "KxLogger.h"

// Keeps the root role's protocol groups, protocols and criteria in step with
// the database: new ones get a disposition in the root role's template and
// Normal/Default filters, vanished ones lose every reference first; then
// alerts the administrators. One save per instance; runs under the database
// saver.
class KxDBSaverProtocols : public KxDBSaverBase {
 public:
  explicit KxDBSaverProtocols(const std::string& loggerName) : m_logger(loggerName) {}

  // Gives write access to the member itself; it must be filled before Save, which does nothing but
  // log when it is empty.
  kstr::WebFilter::DBSaver::ProtocolCategories_wt& GetProtocolRef() { return m_protocols; }

  // Compares and writes; broker exceptions and the std::runtime_error of a
  // missing "User-Defined" group leave the view half-written.
  void Save(kstr::PolicyBroker::IViewPtr viewToUse) override;
  // Alerts and event-log entries of the added and deleted protocols.
  void SendAlerts() const override;

  // CompareAndUpdateProtocols hands ProtocolMain and ProtocolLite together to KxCompareVectors to
  // tell added, deleted and edited protocols apart. The two group functions below serve Save in
  // the same way.
  static bool ProtocolMain(const kstr::WebFilter::DBSaver::Protocol_wt& a,
                           const kstr::WebFilter::DBSaver::Protocol_wt& b);
  static bool ProtocolLite(const kstr::WebFilter::DBSaver::Protocol_wt& a,
                           const kstr::WebFilter::DBSaver::Protocol_wt& b);
  static bool ProtocolGroupMain(const kstr::WebFilter::DBSaver::ProtocolCategory_wt& a,
                                const kstr::WebFilter::DBSaver::ProtocolCategory_wt& b);
  static bool ProtocolGroupLite(const kstr::WebFilter::DBSaver::ProtocolCategory_wt& a,
                                const kstr::WebFilter::DBSaver::ProtocolCategory_wt& b);

  // Both lists are empty until Save fills them, and they are not cleared afterwards.
  const kstr::WebFilter::DBSaver::ProtocolList_wt& AddAlertList() const { return m_addAlertList; }
  const kstr::WebFilter::DBSaver::ProtocolList_wt& RemoveAlertList() const { return m_removeAlertList; }

  // External id of the "User-Defined" group. It is never deleted here, its protocols are left
  // alone, and it takes in custom protocols from deleted groups.
  static constexpr std::int32_t USER_DEFINED_GROUP_EXT_ID = 9;

 private:
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IRole> IRolePtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IProtocol> IProtocolPtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IProtocolGroup> IProtocolGroupPtr;
  typedef kstr::refcnt_ptr<kstr::PolicyBroker::MXE::IProtocolDisposition> IProtocolDispositionPtr;
  typedef kstr::PolicyBroker::MXE::ProtocolDisposition::Action Action;

  // Appends to out, so the caller passes an empty one.
  void LoadProtocols(const IRolePtr& role, kstr::WebFilter::DBSaver::ProtocolCategories_wt& out) const;
  // db is the wanted state and om the broker's state as read before this save; swapping them would
  // turn additions into deletions.
  void CompareAndUpdateProtocols(const IRolePtr& role, const kstr::WebFilter::DBSaver::ProtocolCategoryList_wt& db,
                                 const kstr::WebFilter::DBSaver::ProtocolCategoryList_wt& om);
  void Print(std::string info, const kstr::WebFilter::DBSaver::ProtocolCategoryList_wt& list) const;

  void AddProtocolGroups(const IRolePtr& role, const kstr::WebFilter::DBSaver::ProtocolCategoryList_wt& added) const;
  void UpdateProtocolGroups(const IRolePtr& role,
                            const kstr::WebFilter::DBSaver::ProtocolCategoryList_wt& updated) const;
  // Throws if a custom protocol has to move and "User-Defined" is missing.
  void DeleteProtocolGroups(const IRolePtr& role,
                            const kstr::WebFilter::DBSaver::ProtocolCategoryList_wt& deleted) const;
  // Not const, like DeleteProtocols, because it records what it did for the alerts.
  void AddProtocols(const IRolePtr& role, const kstr::WebFilter::DBSaver::ProtocolList_wt& added);
  void AddProtocol(const IRolePtr& role, const IProtocolGroupPtr& group,
                   const kstr::WebFilter::DBSaver::Protocol_wt& protocol);
  void UpdateProtocols(const IRolePtr& role, const kstr::WebFilter::DBSaver::ProtocolList_wt& edited) const;
  void DeleteProtocols(const IRolePtr& role, const kstr::WebFilter::DBSaver::ProtocolList_wt& deleted);
  void UpdateCriterion(const IRolePtr& role, const kstr::WebFilter::DBSaver::ProtocolList_wt& protocols) const;
  void AddCriterion(const IProtocolPtr& protocol,
                    const kstr::WebFilter::DBSaver::ProtocolCriterionList_wt& criteria) const;
  // The Find methods return an empty pointer when nothing has that number.
  IProtocolPtr FindProtocol(const IRolePtr& role, std::int16_t number) const;
  IProtocolGroupPtr FindProtocolGroup(const IRolePtr& role, std::int16_t number) const;
  IProtocolDispositionPtr FindMatchingDisposition(const IRolePtr& role, Action action, bool log,
                                                  const kstr::PolicyBroker::MXE::BandwidthOptimization& bw) const;
  void DeleteNotifications(const IProtocolPtr& protocol) const;
  // Defined in the source file, so it can be instantiated only there.
  template <class T>
  void RemoveRef(const IProtocolPtr& protocol) const;

  // Leaves an argument unchanged when its disposition does not exist.
  void LoadDispositions(kstr::LocString& block, kstr::LocString& permit) const;

  kstr::WebFilter::DBSaver::ProtocolCategories_wt m_protocols;
  // Copies of database records, whose initialDisp decides the wording of the alert.
  kstr::WebFilter::DBSaver::ProtocolList_wt m_addAlertList;
  // Copies of records read from the broker, which still hold name and number after the protocol is
  // gone.
  kstr::WebFilter::DBSaver::ProtocolList_wt m_removeAlertList;
  kstr::diag::KxLogger m_logger;
  // Empty until Save sets it; the deletion helpers and LoadDispositions rely on it.
  kstr::PolicyBroker::IViewPtr m_pView;
};

#endif
