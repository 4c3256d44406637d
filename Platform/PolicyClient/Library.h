#ifndef KSTR_POLICYBROKER_LIBRARY_H
#define KSTR_POLICYBROKER_LIBRARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "ChangeRecord.h"
#include "IAsyncWorkspaceCreator.h"
#include "IDatastore.h"
#include "IWorkspace.h"
#include "LangID.h"
#include "Password.h"
#include "owning_ptr.h"

namespace kstr {
namespace PolicyBroker {

// An object model and the range of its versions a caller can work with.
struct ReqDescriptor {
  const char* Name;
  int MinCompatible;
  int Current;
};

// Who logs on.
class Identity {
 public:
  explicit Identity(std::string userName) : m_user(std::move(userName)) {}
  const std::string& GetUserName() const { return m_user; }

 private:
  std::string m_user;
};

// Set-up of the client library. Brokers are reached through the datastore
// registered for their host and port (the in-process store in tests), else
// over the network by the remote datastore, which trusts the certificates of
// "kestrion.ini" [PolicyServer] BrokerTrustFile. All members are
// thread-safe.
//
// A process with no broker of its own (a service started on its own) may
// name an existing SQLite policy store in the environment variable
// KX_POLICY_STORE: CreateWorkspace then opens that file for any host and
// port that has no registered store, and registers it there for the rest of
// the process. The file must exist (a missing one is never created); when it
// cannot be opened the call fails as with no broker.
class Library {
 public:
  // Checks that the library serves the object models asked for
  // ("OMBase" 2, "OMCommon" 5, "OMMXE" 11); throws IllegalOperation when
  // not. May be called again.
  static void Init(const ReqDescriptor* first, const ReqDescriptor* last, bool flag);
  // Logs on; throws OutOfSyncException (no broker, untrusted broker:
  // CommProblem), InvalidOperation (refused logon, a broker of other
  // versions) or kstr::InvalidState (no Init).
  static IWorkspacePtr CreateWorkspace(const std::string& host, std::uint16_t port, const Identity& identity,
                                       const Password& password, const LangID& lang);
  // The same on a thread of the library; notify must outlive the creator.
  static owning_ptr<IAsyncWorkspaceCreator> CreateWorkspaceAsync(const std::string& host, std::uint16_t port,
                                                                 const Identity& identity, const Password& password,
                                                                 const LangID& lang,
                                                                 IAsyncWorkspaceCreator::INotify& notify);

  // The key of a workspace's logon: "host:port/" and the token in hex, or
  // empty for a workspace this library did not make. Whoever holds it may act
  // as that logon: keep it as private as the password.
  static std::string LogonKey(const IWorkspacePtr& workspace);
  // Ends the logon a key names, as its workspace's end would have (a process
  // killed before dropping it leaves the logon, and with it its change lists
  // and check-outs, in the broker). A logon already ended is no failure;
  // throws as CreateWorkspace when the broker cannot be reached, and
  // InvalidOperation for a key that names no logon at all.
  static void EndLogon(const std::string& key);

  // A check-in's own trace in the broker, for a writer that must learn
  // whether a check-in whose answer it lost took place: before the
  // check-in, the number of the newest change record the workspace knows
  // of (a change made later has a higher one) and what the view's check-in
  // will commit (records of view 0; empty for a view that is no IView of
  // this library); afterwards, the records committed after that number, in
  // commit order, each with its view. Throws as CreateWorkspace when the
  // broker cannot be reached.
  static std::uint32_t LastChangeID(const IWorkspacePtr& workspace);
  static std::vector<ChangeRecord> PendingChanges(const IViewPtr& view);
  static std::vector<ChangeRecord> ChangesAfter(const IWorkspacePtr& workspace, std::uint32_t changeID);
  // What a check-in stores for object `id`: before it, from the view's
  // working copy; afterwards, from a view of the broker's view it made
  // (CreateView with that id). The same bytes for the same stored
  // properties; empty when the view holds no live object `id` or is no
  // IView of this library. Throws as CreateWorkspace when the broker cannot
  // be reached.
  static std::vector<unsigned char> StoredProperties(const IViewPtr& view, const IPersistentObject::ID& id);

  static void RegisterDatastore(const std::string& host, std::uint16_t port, PolicyDB::IDatastorePtr store);
  static void UnregisterDatastore(const std::string& host, std::uint16_t port);
};

// True once the creator handed its workspace over; false when it gave up.
bool Wait(IAsyncWorkspaceCreator& creator);
inline bool Wait(const owning_ptr<IAsyncWorkspaceCreator>& creator) { return Wait(*creator); }

}  // namespace PolicyBroker
}  // namespace kstr

#endif
