/*
 * Holds one logged-on session with the broker and runs the thread that polls it for changes. Views
 * report their id and change list through Track, and each Ping sends them together with the last
 * change seen. The answer becomes ChangeRecords for the subscriber's callback. m_mutex guards the
 * state shared between callers and the thread, and it is released around broker calls and
 * callbacks. Two condition variables link the sides: m_wake starts a cycle early or stops the
 * loop, and m_cycled announces a finished cycle.
 */
#include "WorkspaceImpl.h"

#include "BagKeys.h"
#include "BrokerCall.h"
#include "RemoteDatastore.h"
#include "TestHookPoint.h"
#include "ViewImpl.h"

namespace kstr {
namespace PolicyBroker {

using namespace PolicyDB;

WorkspaceImpl::WorkspaceImpl(IDatastorePtr store, const std::string& where, const std::string& user,
                             const Password& password, const LangID& lang)
    : m_store(std::move(store)), m_where(where), m_holder(user + "@" + where), m_lang(lang), m_logger("PolicyBroker.Client") {
  PropertyBag props;
  // If the logon throws, the object was never built, so the destructor does not run and no logoff
  // is sent.
  m_token = BrokerCall([&] { return m_store->Logon(user, password, props); });
  if (const Any* last = props.Find(BagKeys::kLastChangeID)) m_lastChange = last->GetUnit();
  DIAG_LOG(m_logger, diag::LV_DEBUG, "logged on as \"" << user << "\" at " << where);
}

WorkspaceImpl::~WorkspaceImpl() {
  // The thread uses the store and the token, so it has to end before the logoff.
  StopThread();
  try {
    m_store->Logoff(m_token);
  } catch (const std::exception& e) {
    DIAG_LOG(m_logger, diag::LV_DEBUG, "logoff failed: " << e.what());
  }
}

IViewPtr WorkspaceImpl::CreateView(std::uint32_t viewID) {
  test::FaultPoint("CreateView");
  return IViewPtr(new ViewImpl(refcnt_ptr<WorkspaceImpl>(this, true), viewID));
}

std::uint32_t WorkspaceImpl::CurrentView() {
  return BrokerCall([&] { return m_store->GetCurrentViewID(m_token); });
}

std::uint32_t WorkspaceImpl::LastChange() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastChange;
}

void WorkspaceImpl::Track(const ViewImpl* view, std::uint32_t viewID, std::uint32_t changelist) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The view pointer serves as a key and is not followed, so the ping thread does not touch the
  // view, which is not thread-safe.
  m_views[view] = {viewID, changelist};
}

void WorkspaceImpl::Untrack(const ViewImpl* view) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_views.erase(view);
}

// --- subscription ---

void WorkspaceImpl::Subscribe(bool on, INotify& notify) {
  if (!on) {
    StopThread();
    return;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_notify = &notify;
  if (!m_thread.joinable()) {
    m_stop = false;
    // The new thread first needs m_mutex, held here, so it cannot enter its loop before m_threadId
    // is set. While a thread is present, a further call only replaces the notify target.
    m_thread = std::thread([this] { Run(); });
    m_threadId = m_thread.get_id();
    ++test::detail::g_unjoinedSubscriptions;
  }
}

void WorkspaceImpl::CleanupBackgroundThread() { StopThread(); }

void WorkspaceImpl::StopThread() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_stop = true;
  }
  m_wake.notify_all();
  // Releases callers waiting in FlushNotifications, whose cycle may now never come.
  m_cycled.notify_all();
  if (std::this_thread::get_id() == m_threadId) return;  // from a callback: the loop ends by itself
  // A ping to a broker that hangs would hold the join for the whole answer
  // time-out.
  PolicyDB::RemoteDatastore::Interrupt(m_threadId);
  // Joined without holding m_mutex: Run takes it again after each ping and could otherwise not
  // finish.
  m_thread.join();
  --test::detail::g_unjoinedSubscriptions;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_notify = nullptr;
  m_threadId = std::thread::id();
}

void WorkspaceImpl::SetPingInterval(const KxTimePeriod& interval) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // At least 1000 microseconds: 200, 0 or a negative period all become 1000. With a zero interval
  // the loop would ping without pause.
  m_interval = std::chrono::microseconds(std::max<std::int64_t>(interval.MicroSeconds(), 1000));
  m_wake.notify_all();
}

void WorkspaceImpl::FlushNotifications() {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A callback runs on the ping thread, and waiting here would make that thread wait for itself.
  if (!m_thread.joinable() || m_stop || std::this_thread::get_id() == m_threadId) return;
  // A cycle already running may have pinged before the caller's commit:
  // wait for the next one to start and finish.
  std::uint64_t need = m_started + 1;
  // Say cycle 4 is running, so m_started is 4 and m_completed 3. Then need is 5: when 4 ends,
  // m_wanted 5 exceeds m_completed 4, Run starts cycle 5 without waiting for the interval, and its
  // end releases the caller.
  m_wanted = std::max(m_wanted, need);
  m_wake.notify_all();
  m_cycled.wait(lock, [&] { return m_completed >= need || m_stop; });
}

void WorkspaceImpl::Run() {
  PolicyDB::RemoteDatastore::MakeInterruptible();
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    m_wake.wait_for(lock, m_interval, [&] { return m_stop || m_wanted > m_completed; });
    if (m_stop) break;
    std::uint64_t cycle = ++m_started;
    // Ping locks m_mutex itself, and the callback may call back into the workspace, so the lock
    // must be free here.
    lock.unlock();
    Ping();
    lock.lock();
    // Counted after the callback has returned, so a flushed caller knows its notification was
    // delivered. A failed ping counts as well, which keeps the caller from waiting on a broker
    // that is down.
    m_completed = cycle;
    m_cycled.notify_all();
  }
}

void WorkspaceImpl::Ping() {
  UnitSet views, changelists;
  std::uint32_t start;
  INotify* notify;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy is taken under the lock, so views can come and go while the broker is answering.
    for (const auto& [view, ids] : m_views) {
      views.insert(ids.first);
      if (ids.second) changelists.insert(ids.second);
    }
    start = m_lastChange;
    notify = m_notify;
  }
  if (!notify) return;
  try {
    test::FaultPoint("Ping");
    PropertyBagList bags;
    BrokerCall([&] { m_store->ClientPing(m_token, start, views, changelists, bags); });
    // The first answer after a failed ping is told even without changes: a
    // client waiting to reconnect learns that the broker answers again.
    const bool answersAgain = m_pingFailed;
    m_pingFailed = false;
    if (bags.empty() && !answersAgain) return;
    std::vector<ChangeRecord> records;
    std::uint32_t last = start;
    for (const PropertyBag& b : bags) {
      // Takes the highest id whatever the order: from start 40, changes 41, 43 and 42 give 43. It
      // comes before the operation check, so a skipped record moves the mark too and is not
      // fetched again.
      last = std::max(last, b.Get(BagKeys::kChangeID).GetUnit());
      const std::uint32_t op = b.Get(BagKeys::kOp).GetUnit();
      if (op < ChangeRecord::Added || op > ChangeRecord::Deleted) {
        DIAG_LOG(m_logger, diag::LV_WARN, "change " << b.Get(BagKeys::kChangeID).GetUnit() << " has unknown operation " << op);
        continue;
      }
      records.emplace_back(static_cast<ChangeRecord::Type>(op),
                           b.Get(BagKeys::kViewID).GetUnit(),
                           IPersistentObject::ID(static_cast<std::uint16_t>(b.Get(BagKeys::kChangeType).GetUnit()),
                                                 b.Get(BagKeys::kChangeObject).GetUnit()));
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Moved on before the callback, which can then read an up-to-date LastChange. If the
      // callback throws, the same records are not told a second time.
      m_lastChange = last;
    }
    notify->OnDataChange(ChangeRecordColConstPtr(new ChangeRecordCol(std::move(records))));
  } catch (const std::exception& e) {
    // Exceptions from OnDataChange arrive here as well as broker failures, and both are passed to
    // OnException. The flag makes the next successful ping notify even with an empty list.
    m_pingFailed = true;
    try {
      notify->OnException(e);
    } catch (const std::exception& inner) {
      DIAG_LOG(m_logger, diag::LV_ERROR, "notification callback failed: " << inner.what());
    }
  }
}

// --- plain calls ---

bool WorkspaceImpl::IsReadOnly() {
  PropertyBag out;
  BrokerCall([&] { m_store->IsReadOnly(m_token, out); });
  const Any* v = out.Find(BagKeys::kReadOnly);
  // A missing flag in the answer reads as not read-only.
  return v && v->GetBool();
}

std::string WorkspaceImpl::RegisterTransactionID(const std::string& id, const KxTimePeriod& timeout) {
  PropertyBag out;
  // Whole seconds, rounded down and not below 0: 1999 ms gives 1, while 999 ms and negative
  // periods give 0.
  auto seconds = static_cast<std::uint32_t>(std::max<std::int64_t>(timeout.MilliSeconds() / 1000, 0));
  BrokerCall([&] { m_store->RegisterTransactionID(m_token, id, seconds, out); });
  return out.Get(BagKeys::kTransactionID).GetText();
}

std::string WorkspaceImpl::ClearTransactionID(const std::string& id) {
  PropertyBag out;
  BrokerCall([&] { m_store->ClearTransactionID(m_token, id, out); });
  return out.Get(BagKeys::kTransactionID).GetText();
}

std::string WorkspaceImpl::GetTransactionID() {
  PropertyBag out;
  BrokerCall([&] { m_store->GetTransactionID(m_token, out); });
  return out.Get(BagKeys::kTransactionID).GetText();
}

}  // namespace PolicyBroker
}  // namespace kstr
