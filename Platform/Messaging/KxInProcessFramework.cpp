/*
 * Carries messages between frameworks of one process through a hub that maps ports to instances,
 * and hands loopback ports the hub does not know to a TCP transport. Send queues a message on the
 * target framework, and that framework's threads deliver it to the receiver with the matching id.
 * Status reports to watched objects travel through the same queue. Receivers and watched objects
 * are wrapped in Targets, which record the threads inside them so that removal can wait for those
 * threads. A framework must be open before it can send or be found.
 */
#include "KxInProcessFramework.h"

#include <algorithm>

#include "Clock.h"
#include "KxCommException.h"
#include "KxCommFrameworkFactory.h"
#include "KxReceiver.h"
#include "KxResponse.h"
#include "KxTcpTransport.h"

// A receiver or a watched object, with the threads delivering to it now.
struct KxInProcessFramework::Target {
  // One of the two pointers is set: RegisterReceiver fills receiver, ConnectAndWatch fills object.
  KxReceiver* receiver = nullptr;
  KxRemoteObject* object = nullptr;
  // Guarded by the framework's m_mutex, as busy is. Retire clears it, and no new delivery starts
  // after that.
  bool active = true;
  std::vector<std::thread::id> busy;
  std::recursive_mutex serial;  // status reports to one object run one at a time
};

namespace {

// Runs its function on leaving the scope, also when a handler throws. Without that a throwing
// handler would stay listed in busy and Retire would wait for it forever.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : m_fn(std::move(fn)) {}
  ~ScopeExit() { m_fn(); }

 private:
  std::function<void()> m_fn;
};

// A return or callback acknowledgement that finds no receiver is dropped rather than answered with
// a further message.
bool ExpectsReply(uint32_t type) {
  return type != KxMessage::METHOD_RETURN && type != KxMessage::CALLBACK_INVOKED;
}

}  // namespace

// ---- hub

std::shared_ptr<KxCommHub> KxCommHub::Create() { return std::make_shared<KxCommHub>(); }

std::shared_ptr<KxCommHub> KxCommHub::Default() {
  // The pointer is never freed, so the hub outlives static destruction.
  static std::shared_ptr<KxCommHub>* s_hub = new std::shared_ptr<KxCommHub>(Create());
  return *s_hub;
}

void KxCommHub::SetFilter(std::function<int(const KxMessage&)> filter) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_filter = std::move(filter);
}

std::function<int(const KxMessage&)> KxCommHub::GetFilter() {
  std::lock_guard<std::mutex> g(m_mutex);
  // Returned by value so that Send runs the filter without holding the hub's mutex.
  return m_filter;
}

// Claims a port and returns it, or 0 on failure. A given port is refused while a live framework
// has it; an entry whose framework has been destroyed may be taken over. Port 0 asks for the next
// free one.
uint16_t KxCommHub::Attach(const std::shared_ptr<KxInProcessFramework>& f, uint16_t port) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (port != 0) {
    auto it = m_instances.find(port);
    if (it != m_instances.end() && !it->second.expired()) return 0;
  } else {
    for (int tries = 0; tries < 65536; ++tries) {
      uint16_t p = m_nextPort++;
      // When the counter reaches 0 the search goes on from 40000, because 0 means no port here.
      if (m_nextPort == 0) m_nextPort = 40000;
      auto it = m_instances.find(p);
      if (p != 0 && (it == m_instances.end() || it->second.expired())) {
        port = p;
        break;
      }
    }
    if (port == 0) return 0;
  }
  m_instances[port] = f;
  return port;
}

void KxCommHub::Detach(uint16_t port) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_instances.erase(port);
}

std::shared_ptr<KxInProcessFramework> KxCommHub::Find(const KxObjectAddress& address) {
  if (address.GetIpAddress(false) != KxInProcessFramework::kLoopback) return nullptr;
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = m_instances.find(address.GetPort());
  // Locking the weak pointer keeps the framework alive for as long as the caller holds the result;
  // it is null if the framework is already gone.
  return it == m_instances.end() ? nullptr : it->second.lock();
}

// Returns strong references so that callers can enter each framework after the hub's mutex is
// released.
std::vector<std::shared_ptr<KxInProcessFramework>> KxCommHub::Instances() {
  std::vector<std::shared_ptr<KxInProcessFramework>> out;
  std::lock_guard<std::mutex> g(m_mutex);
  for (auto& e : m_instances)
    if (auto f = e.second.lock()) out.push_back(f);
  return out;
}

// ---- framework object

std::shared_ptr<KxInProcessFramework> KxInProcessFramework::Create(std::shared_ptr<KxCommHub> hub, int threads) {
  std::shared_ptr<KxInProcessFramework> f(new KxInProcessFramework(std::move(hub), threads));
  // Open calls shared_from_this, so it can run only once a shared_ptr owns the object. Its result
  // is not passed on; IsOpen tells whether it worked.
  f->Open();
  return f;
}

// At least two threads run, so asking for 1 gives 2. With two, one handler can block while the
// other thread goes on delivering.
KxInProcessFramework::KxInProcessFramework(std::shared_ptr<KxCommHub> hub, int threads)
    : m_hub(std::move(hub)), m_threadCount(std::max(2, threads)) {}

KxInProcessFramework::~KxInProcessFramework() {
  std::shared_ptr<KxTcpTransport> transport;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    transport.swap(m_transport);
    // After Close there is nothing left to stop. Otherwise this shuts down as Close does, but
    // sends no EndpointGone to other frameworks.
    if (!m_open) return;
    m_open = false;
  }
  if (transport) transport->Stop();
  m_hub->Detach(m_port);
  StopThreads();
}

std::shared_ptr<KxTcpTransport> KxInProcessFramework::Transport() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_transport;
}

bool KxInProcessFramework::FindLocalService(const KxString& name, KxObjectAddress& address) {
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = m_services.find(name);
  if (!m_open || it == m_services.end()) return false;
  address = it->second.address;
  return true;
}

// Settles the port, attaches to the hub, starts the threads and then lets waiting objects
// reconnect. Opening an open framework does nothing and returns 0.
KxErrorCode KxInProcessFramework::Open() {
  uint16_t want, requested;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_open) return 0;
    requested = m_requestedPort;
    // With no requested port, a reopened framework tries its earlier one: after running on 40003
    // it asks the hub for 40003 again. The transport is still given 0, and if it starts, its port
    // replaces this choice.
    want = requested ? requested : m_port;
  }
  std::string why;
  std::shared_ptr<KxTcpTransport> transport = KxTcpTransport::Create(this, m_hub, requested, m_logger, why);
  if (transport) {
    want = transport->Port();
  } else if (requested != 0) {
    // Only a warning: the framework still attaches to the hub on the requested port and works
    // within the process.
    DIAG_LOG(m_logger, kstr::diag::LV_WARN,
             "Framework port " << requested << " does not listen for other processes: " << why);
  }
  uint16_t port = m_hub->Attach(shared_from_this(), want);
  if (port == 0) {
    if (transport) transport->Stop();
    return ERR_COMMF_COULDNT_CONNECT;
  }
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_port = port;
    m_open = true;
    m_transport = transport;
  }
  StartThreads();
  // This framework is attached by now, so its own watched objects are retried along with those of
  // the others.
  for (auto& f : m_hub->Instances()) f->RetryWatched();
  return 0;
}

KxErrorCode KxInProcessFramework::Close() {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_open) return 0;
    for (auto& t : m_threads)
      if (t.get_id() == std::this_thread::get_id()) return ERR_COMMF_INTERNAL_ERROR;
    // Cleared first so that Send refuses new messages while the rest shuts down.
    m_open = false;
  }
  std::shared_ptr<KxTcpTransport> transport;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    transport.swap(m_transport);
  }
  if (transport) transport->Stop();
  m_hub->Detach(m_port);
  StopThreads();
  KxObjectAddress endpoint = GetEndpoint();
  // This framework is detached by now, so only the others are told. GetEndpoint still gives the
  // old port, which Close leaves in m_port.
  for (auto& f : m_hub->Instances()) f->EndpointGone(endpoint);
  return 0;
}

bool KxInProcessFramework::IsOpen() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_open;
}

void KxInProcessFramework::SetCommParameters(const KxCommParameters& parameters) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_parameters = parameters;
  // Port 0 leaves an earlier request in place, whereas SetCommunicationPort(0) clears it. Either
  // way the port takes effect at the next Open.
  if (parameters.GetPort() != 0) m_requestedPort = parameters.GetPort();
}

KxCommParameters KxInProcessFramework::GetCommParameters() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_parameters;
}

KxErrorCode KxInProcessFramework::SetCommunicationPort(uint16_t port) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_requestedPort = port;
  return 0;
}

KxObjectAddress KxInProcessFramework::GetEndpoint() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return KxObjectAddress(kLoopback, m_port, 0);
}

void KxInProcessFramework::StartThreads() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_stopping = false;
  for (int i = 0; i < m_threadCount; ++i) m_threads.emplace_back(&KxInProcessFramework::ThreadMain, this);
}

void KxInProcessFramework::StopThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    m_stopping = true;
    // The threads are moved out under the lock but joined without it, because a worker needs
    // m_mutex to see m_stopping and leave.
    threads.swap(m_threads);
  }
  m_work.notify_all();
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> g(m_mutex);
  // Tasks still queued, including delayed messages, are dropped. Resetting m_stopping allows a
  // later Open.
  m_tasks = {};
  m_stopping = false;
}

// Each worker takes the task at the top of the queue once it is due and runs it without holding
// m_mutex. After each wait the loop looks at the queue afresh, since the wake may be spurious or
// another worker may have taken the task.
void KxInProcessFramework::ThreadMain() {
  std::weak_ptr<KxInProcessFramework> self = weak_from_this();
  KxCommFrameworkBinding bind(self.lock());
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lk(m_mutex);
      for (;;) {
        if (m_stopping) return;
        if (m_tasks.empty()) {
          m_work.wait(lk);
        } else if (m_tasks.top().due > std::chrono::steady_clock::now()) {
          auto due = m_tasks.top().due;  // copied: the queue may grow while we wait
          m_work.wait_until(lk, due);
        } else {
          break;
        }
      }
      // top() gives only const access, hence the cast. Only the function is moved out; the due
      // time and sequence number stay intact for the pop that follows under the same lock.
      fn = std::move(const_cast<Task&>(m_tasks.top()).fn);
      m_tasks.pop();
    }
    // An exception leaving a thread's function would terminate the process, so it is logged and
    // the worker carries on.
    try {
      fn();
    } catch (const std::exception& e) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Exception caught on a framework thread: " << e.what());
    } catch (const char* text) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Exception caught on a framework thread: " << (text ? text : ""));
    } catch (...) {
      DIAG_LOG(m_logger, kstr::diag::LV_ERROR, "Unknown exception caught on a framework thread");
    }
  }
}

void KxInProcessFramework::Enqueue(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // The rising sequence number tells apart tasks that are due at the same instant.
    m_tasks.push(Task{std::chrono::steady_clock::now() + delay, ++m_seq, std::move(task)});
  }
  m_work.notify_one();
}

// Marks the calling thread as inside the target, or returns false once the target is retired. Each
// success needs a matching Leave.
bool KxInProcessFramework::Enter(const std::shared_ptr<Target>& t) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (!t->active) return false;
  t->busy.push_back(std::this_thread::get_id());
  return true;
}

void KxInProcessFramework::Leave(const std::shared_ptr<Target>& t) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = std::find(t->busy.begin(), t->busy.end(), std::this_thread::get_id());
    if (it != t->busy.end()) t->busy.erase(it);
  }
  m_idle.notify_all();
}

// Deactivates a target and waits until no other thread delivers to it; the
// calling thread may itself be inside a delivery to it.
void KxInProcessFramework::Retire(const std::shared_ptr<Target>& t) {
  std::unique_lock<std::mutex> lk(m_mutex);
  t->active = false;
  auto self = std::this_thread::get_id();
  // The caller's own entries do not count: with busy holding A and B and A calling, the wait ends
  // when B has left. An empty list passes at once.
  m_idle.wait(lk, [&] {
    return std::all_of(t->busy.begin(), t->busy.end(), [&](std::thread::id id) { return id == self; });
  });
}

// ---- messages

KxErrorCode KxInProcessFramework::Send(KxMessage& message) {
  // A result of 0 means queued, not received. A missing receiver shows up later, when Deliver
  // answers with ERR_COMMF_SERVICE_NOT_FOUND.
  if (!IsOpen()) return ERR_COMMF_COULDNT_CONNECT;
  std::shared_ptr<KxInProcessFramework> target = m_hub->Find(message.GetTo());
  if (!target) {
    // Another process's framework, through the transport.
    std::shared_ptr<KxTcpTransport> transport = Transport();
    const KxObjectAddress to = message.GetTo();
    // The transport's own port is excluded: the hub would have found a framework of this process
    // there, so the target is gone.
    if (transport && to.GetIpAddress(false) == kLoopback && to.GetPort() != transport->Port())
      return transport->Send(message);
    return ERR_COMMF_COULDNT_CONNECT;
  }
  if (!target->IsOpen()) return ERR_COMMF_COULDNT_CONNECT;
  auto filter = m_hub->GetFilter();
  // The filter's result is a delay in milliseconds: 50 delivers about 50 ms later, 0 at once, and
  // a negative value drops the message while Send still reports success.
  int delay = filter ? filter(message) : 0;
  if (delay < 0) return 0;  // lost on the way, as a network may lose it
  // The receiver runs after Send may have returned, so the task holds a message of its own instead
  // of a reference to the caller's.
  auto copy = std::make_shared<KxMessage>(KxMessage::FromWire(message.Buffer().data(), message.Buffer().size()));
  KxInProcessFramework* t = target.get();  // tasks run on its threads, joined before it goes
  target->Enqueue(std::chrono::milliseconds(delay), [t, copy] { t->Deliver(*copy); });
  return 0;
}

// Takes the message over and frees it on return, whatever Send reports.
KxErrorCode KxInProcessFramework::Post(std::unique_ptr<KxMessage> message) {
  if (!message) return ERR_COMMF_INVALID_MESSAGE;
  return Send(*message);
}

void KxInProcessFramework::Deliver(KxMessage& message) {
  std::shared_ptr<Target> t;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_receivers.find(message.GetTo().m_id);
    if (it != m_receivers.end() && it->second->active) {
      t = it->second;
      // Marked busy in the same locked section as the lookup, so DeregisterReceiver either hides
      // the receiver from this delivery or waits for it.
      t->busy.push_back(std::this_thread::get_id());
    }
  }
  if (!t) {
    if (ExpectsReply(message.GetType())) {
      KxResponse reply(message, ERR_COMMF_SERVICE_NOT_FOUND, 0);
      Send(reply);
    }
    return;
  }
  ScopeExit leave([this, t] { Leave(t); });
  message.Reset();
  t->receiver->Receive(message);
}

// ---- receivers and services

KxErrorCode KxInProcessFramework::RegisterReceiver(KxReceiver* receiver, KxObjectAddress& address) {
  // The receiver is not owned and must stay valid until DeregisterReceiver returns. The address
  // carries the current port, so register after Open.
  if (!receiver) return ERR_COMMF_INVALID_MESSAGE;
  auto t = std::make_shared<Target>();
  t->receiver = receiver;
  std::lock_guard<std::mutex> g(m_mutex);
  // Ids come from a rising counter, so a message to a removed receiver does not reach the one
  // registered next.
  uint32_t id = ++m_nextId;
  m_receivers[id] = t;
  address = KxObjectAddress(kLoopback, m_port, id);
  return 0;
}

KxErrorCode KxInProcessFramework::DeregisterReceiver(const KxObjectAddress& address) {
  std::shared_ptr<Target> t;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Addresses belonging to another framework are refused, even within the same process.
    if (address.GetIpAddress(false) != kLoopback || address.GetPort() != m_port) return ERR_COMMF_OBJECT_NOT_FOUND;
    auto it = m_receivers.find(address.m_id);
    if (it == m_receivers.end()) return ERR_COMMF_OBJECT_NOT_FOUND;
    t = it->second;
    m_receivers.erase(it);
    // Service names that point at this receiver go with it, so LocateService cannot return a dead
    // address.
    for (auto s = m_services.begin(); s != m_services.end();)
      s = s->second.address == address ? m_services.erase(s) : std::next(s);
  }
  // Called without m_mutex, which Retire locks itself. Afterwards no other thread is inside the
  // receiver, and watchers can be told.
  Retire(t);
  for (auto& f : m_hub->Instances()) f->ObjectGone(address);
  return 0;
}

KxErrorCode KxInProcessFramework::RegisterService(const KxString& name, KxReceiver* receiver,
                                                  KxObjectAddress& address, int version) {
  KxErrorCode code = RegisterReceiver(receiver, address);
  if (code) return code;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    // Registering a name again redirects it to the new address; the earlier receiver stays
    // reachable by its id.
    m_services[name] = ServiceEntry{address, version};
  }
  for (auto& f : m_hub->Instances()) f->RetryWatched();
  if (std::shared_ptr<KxTcpTransport> transport = Transport()) transport->Announce();
  return 0;
}

KxErrorCode KxInProcessFramework::DeregisterService(const KxString& name, const KxObjectAddress& address) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_services.find(name);
    // The name is removed only if it still points to this address, so a newer registration under
    // it survives.
    if (it != m_services.end() && it->second.address == address) m_services.erase(it);
  }
  return DeregisterReceiver(address);
}

bool KxInProcessFramework::IsLocal(const KxString& name) {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_services.count(name) != 0;
}

// Searches this framework first, then the other open ones in the process, then other processes
// port by port. The first match wins, and address stays unchanged if the in-process searches fail.
KxErrorCode KxInProcessFramework::LocateService(const KxString& name, int, KxObjectAddress& address) {
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_services.find(name);
    if (m_open && it != m_services.end()) {
      address = it->second.address;
      return 0;
    }
  }
  for (auto& f : m_hub->Instances()) {
    if (f.get() == this || !f->IsOpen()) continue;
    // The mutex of this framework is not held here, so two frameworks searching each other cannot
    // deadlock. IsOpen takes this same mutex and has to come before the lock.
    std::lock_guard<std::mutex> g(f->m_mutex);
    auto it = f->m_services.find(name);
    if (it != f->m_services.end()) {
      address = it->second.address;
      return 0;
    }
  }
  if (std::shared_ptr<KxTcpTransport> transport = Transport()) {
    for (uint16_t port : KxTcpTransport::LocatePorts()) {
      if (port == transport->Port()) continue;
      if (transport->Locate(name, port, address) == 0) return 0;
    }
  }
  return ERR_COMMF_SERVICE_NOT_FOUND;
}

bool KxInProcessFramework::HasReceiver(uint32_t id) {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_open && m_receivers.count(id) != 0;
}

// ---- watched objects

KxErrorCode KxInProcessFramework::ConnectAndWatch(KxRemoteObject* object) {
  // Locates an object that has never been connected, on the calling thread, and then watches it.
  // It is watched even if locating fails, so that a later retry can connect it; the error is still
  // returned.
  if (!object) return ERR_COMMF_OBJECT_NOT_FOUND;
  KxErrorCode code = 0;
  bool located = false;
  // A retry asked for while this locates (a service announced elsewhere)
  // finds the object not yet watched: it is run again for it below.
  const uint64_t retries = m_retryRounds.load();
  if (object->m_state == KxRemoteObject::NOT_INITIALIZED) {
    KxObjectAddress a;
    code = object->Reconnect(a);
    if (code == 0) {
      object->SetAddress(a);
      object->m_state = KxRemoteObject::CONNECTION_UP;
      located = true;
    } else {
      object->m_state = KxRemoteObject::NOT_CONNECTED;
    }
  }
  std::shared_ptr<Target> t;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    for (auto& w : m_watched)
      if (w->object == object) t = w;
    if (!t) {
      t = std::make_shared<Target>();
      t->object = object;
      m_watched.push_back(t);
    }
  }
  if (located) {
    Report(t, KxRemoteObject::CONNECTED, KxRemoteObject::CONNECTION_UP);
  } else if (code != 0) {
    // For example, retries is 4 and a registration during Reconnect makes it 5. That round's
    // snapshot may have missed this object, so it gets its own retry.
    if (m_retryRounds.load() != retries) Retry(t);
  } else if (object->m_state == KxRemoteObject::CONNECTION_UP) {
    const KxObjectAddress at = object->GetAddress();
    auto where = m_hub->Find(at);
    std::shared_ptr<KxTcpTransport> transport = Transport();
    // A receiver in another process cannot be looked up here, so a known peer on its port is
    // enough to count the object as present.
    const bool remote = !where && transport && transport->HasPeer(at.GetPort());
    if (!remote && (!where || !where->HasReceiver(at.m_id)))
      Report(t, KxRemoteObject::OBJECT_LOST, KxRemoteObject::CONNECTION_DOWN);
  }
  return code;
}

// Once this returns, no other thread is inside a handler of the object, so the caller may delete
// it.
KxErrorCode KxInProcessFramework::StopWatching(KxRemoteObject* object) {
  std::shared_ptr<Target> t;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = std::find_if(m_watched.begin(), m_watched.end(),
                           [&](const std::shared_ptr<Target>& w) { return w->object == object; });
    if (it == m_watched.end()) return ERR_COMMF_OBJECT_NOT_FOUND;
    t = *it;
    m_watched.erase(it);
  }
  Retire(t);
  return 0;
}

std::vector<std::shared_ptr<KxInProcessFramework::Target>> KxInProcessFramework::WatchedSnapshot() {
  std::lock_guard<std::mutex> g(m_mutex);
  // Returned as a copy because queuing a task takes m_mutex again; the shared pointers keep each
  // Target alive after it is removed.
  return m_watched;
}

// Queues fn to run for one watched object on a framework thread. If the object is no longer
// watched by then, fn is not called.
void KxInProcessFramework::WatchTask(std::shared_ptr<Target> t, std::function<void(KxRemoteObject*)> fn) {
  Enqueue(std::chrono::milliseconds(0), [this, t, fn] {
    if (!Enter(t)) return;
    // The guards refer only to the Target, which the task's own pointer keeps alive even if fn
    // deletes the object.
    ScopeExit leave([this, t] { Leave(t); });
    std::lock_guard<std::recursive_mutex> serial(t->serial);
    {
      std::lock_guard<std::mutex> g(m_mutex);
      if (!t->active) return;
    }
    fn(t->object);  // may stop watching and delete the object: touch nothing after
  });
}

void KxInProcessFramework::Report(const std::shared_ptr<Target>& t, KxConnectionStatus status,
                                  KxRemoteObject::KxConnectionState state) {
  WatchTask(t, [status, state](KxRemoteObject* o) {
    o->m_state = state;
    if (state == KxRemoteObject::CONNECTION_DOWN) o->m_objectLost = kstr::Clock::Time();
    o->StatusChanged(status);
  });
}

// Address and state are compared inside the task, when it runs, since either may change while it
// is queued. Requiring CONNECTION_UP keeps a loss already recorded from being reported twice.
void KxInProcessFramework::ObjectGone(const KxObjectAddress& address) {
  for (auto& t : WatchedSnapshot()) {
    WatchTask(t, [address](KxRemoteObject* o) {
      if (o->GetAddress() != address || o->m_state != KxRemoteObject::CONNECTION_UP) return;
      o->m_state = KxRemoteObject::CONNECTION_DOWN;
      o->m_objectLost = kstr::Clock::Time();
      o->StatusChanged(KxRemoteObject::OBJECT_LOST);
    });
  }
}

// Reports the loss of a whole framework to each connected object on it, as CONNECTION_LOST
// followed by OBJECT_LOST.
void KxInProcessFramework::EndpointGone(const KxObjectAddress& endpoint) {
  for (auto& t : WatchedSnapshot()) {
    auto target = t;
    WatchTask(t, [this, endpoint, target](KxRemoteObject* o) {
      if (!o->GetAddress().SameEndpoint(endpoint) || o->m_state != KxRemoteObject::CONNECTION_UP) return;
      o->m_state = KxRemoteObject::CONNECTION_DOWN;
      o->m_objectLost = kstr::Clock::Time();
      o->StatusChanged(KxRemoteObject::CONNECTION_LOST);
      {
        std::lock_guard<std::mutex> g(m_mutex);
        // The first handler may have deleted the object, so the check reads the Target instead.
        // The lock ends with this block, which lets the next handler call back into the framework.
        if (!target->active) return;  // the handler stopped watching it
      }
      o->StatusChanged(KxRemoteObject::OBJECT_LOST);
    });
  }
}

void KxInProcessFramework::RetryWatched() {
  ++m_retryRounds;  // before the snapshot: see ConnectAndWatch
  for (auto& t : WatchedSnapshot()) Retry(t);
}

void KxInProcessFramework::Retry(const std::shared_ptr<Target>& t) {
  WatchTask(t, [this, target = t](KxRemoteObject* o) {
    KxRemoteObject::KxConnectionState state = o->m_state;
    // Only objects never located or since lost are retried; connected ones are left alone.
    if (state != KxRemoteObject::NOT_CONNECTED && state != KxRemoteObject::CONNECTION_DOWN) return;
    const KxObjectAddress was = o->GetAddress();
    KxObjectAddress a = was;
    // A failed attempt leaves the state as it was, so the next round tries again.
    if (o->Reconnect(a) != 0) return;
    // A lost object whose service comes back under id 7 instead of 3 gets OBJECT_MOVED and then
    // CONNECTED. One never connected before gets only CONNECTED.
    bool moved = state == KxRemoteObject::CONNECTION_DOWN && a != was;
    // Set before any report, so the handlers already see the new address.
    o->SetAddress(a);
    if (moved) {
      o->StatusChanged(KxRemoteObject::OBJECT_MOVED);
      std::lock_guard<std::mutex> g(m_mutex);
      // The OBJECT_MOVED handler may have stopped watching and deleted the object, so it is not
      // touched again.
      if (!target->active) return;
    }
    o->m_state = KxRemoteObject::CONNECTION_UP;
    o->StatusChanged(KxRemoteObject::CONNECTED);
  });
}

// Gives the objects watching this address a status as if it had occurred, whatever their present
// state. CONNECTED marks them up, and the three loss statuses mark them down and record the time.
// Others, such as OBJECT_MOVED, reach the handler without changing the state.
void KxInProcessFramework::InjectStatus(const KxObjectAddress& watched, KxConnectionStatus status) {
  for (auto& t : WatchedSnapshot()) {
    WatchTask(t, [watched, status](KxRemoteObject* o) {
      if (o->GetAddress() != watched) return;
      if (status == KxRemoteObject::CONNECTED) {
        o->m_state = KxRemoteObject::CONNECTION_UP;
      } else if (status == KxRemoteObject::CONNECTION_LOST || status == KxRemoteObject::OBJECT_LOST ||
                 status == KxRemoteObject::OBJECT_EXPIRED) {
        o->m_state = KxRemoteObject::CONNECTION_DOWN;
        o->m_objectLost = kstr::Clock::Time();
      }
      o->StatusChanged(status);
    });
  }
}
