#ifndef KSTR_POLICYBROKER_IWORKSPACE_H
#define KSTR_POLICYBROKER_IWORKSPACE_H

#include <cstdint>
#include <exception>
#include <string>

#include "ChangeRecord.h"
#include "IView.h"
#include "KxTimePeriod.h"
#include "LangID.h"

namespace kstr {
namespace PolicyBroker {

// A logged-on session with the broker. Views are made from it; while
// subscribed, a thread of the library pings the broker every interval and
// reports new commits (of any client), the first answer after a failed ping (a change, empty or not) and failures
// to the notify object; stopping it ends a ping that waits for a broker that does not answer. Thread-safe.
class IWorkspace : public IObject {
 public:
  static constexpr std::uint32_t LatestView = 0xFFFFFFFFu;

  // Callbacks of the subscription thread.
  class ISimpleNotify {
   public:
    virtual ~ISimpleNotify() = default;
    virtual void OnException(const std::exception& ex) = 0;
    virtual void OnDataChange(ChangeRecordColConstPtr changes) = 0;
  };
  class INotify : public ISimpleNotify {};
  // Adapts an ISimpleNotify (not owned) to INotify.
  class SimpleNotifyWrapper : public INotify {
   public:
    explicit SimpleNotifyWrapper(ISimpleNotify& inner) : m_inner(inner) {}
    void OnException(const std::exception& ex) override { m_inner.OnException(ex); }
    void OnDataChange(ChangeRecordColConstPtr changes) override { m_inner.OnDataChange(changes); }

   private:
    ISimpleNotify& m_inner;
  };

  virtual IViewPtr CreateView(std::uint32_t viewID = LatestView) = 0;
  // true: start reporting to `notify` (must outlive the subscription);
  // false: stop. Starting again replaces the notify object.
  virtual void Subscribe(bool on, INotify& notify) = 0;
  // Stops and joins the subscription thread; call before dropping the
  // workspace from a thread other than the subscription thread. Called on
  // the subscription thread (from a callback) it only stops it: the thread
  // is joined by a later call from another thread, or at the end of the
  // workspace there.
  virtual void CleanupBackgroundThread() = 0;
  // Runs one full ping now-or-next on the subscription thread and returns
  // once its callbacks have finished. No-op when not subscribed or when
  // called from a callback.
  virtual void FlushNotifications() = 0;
  virtual void SetPingInterval(const KxTimePeriod& interval) = 0;
  virtual bool IsReadOnly() = 0;
  // The id now held (see IDatastore::RegisterTransactionID).
  virtual std::string RegisterTransactionID(const std::string& id, const KxTimePeriod& timeout) = 0;
  virtual std::string ClearTransactionID(const std::string& id) = 0;
  virtual std::string GetTransactionID() = 0;
  virtual const LangID& GetLangID() const = 0;
};

using IWorkspacePtr = refcnt_ptr<IWorkspace>;

}  // namespace PolicyBroker
}  // namespace kstr

#endif
