#ifndef KXTCPSERVER_H
#define KXTCPSERVER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "KxCriticalSection.h"
#include "KxEvent.h"
#include "KxHandshakeStage.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxTcpConnection.h"
#include "KxTcpSocket.h"
#include "KxTcpSocketFactory.h"
#include "KxThread.h"
#include "KxThreadPool.h"

// "NVC.Network.Network.KxTcpServer.Port <port>".
std::string GetLoggerName(unsigned int port);

// A TCP server on a thread of its own: it listens on one port (all local
// interfaces), accepts clients, lets the derived class refuse a client
// (ValidConnection) or wrap it in a connection object (CreateConnection), and
// runs each connection on a worker of its own thread pool. It keeps a registry
// of the live connections and counts accepted and refused clients.
//
// Use: construct; optionally Bind from the owner's thread (otherwise Run binds
// with backlog 200); Start(); Stop(); destroy. A derived server must call
// Stop() in its own destructor (the thread calls its virtual functions).
//
// Stop: sets the flag the accept loop polls every second and shuts the
// listening socket down, which wakes the wait at once; waits for the server
// thread, which stops the pool (calling Stop of the running connections) and
// closes the listening socket; then waits up to the connection time-out for
// the completion event (posted only by an orderly end, not after a failed
// bind).
//
// Pool refusal: when the pool takes no connection (all workers busy past the
// pool wait time, or stopped), the connection is unregistered and, with a
// pool that deletes its runnables, deleted (its destructor closes the
// client); a warning is logged.
//
// Threading: Stop, PrintSelf, HandleInspection and CloseConnection may come
// from any thread; the registry is guarded by m_sync.
class KxTcpServer : public KxThread, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxTcpConnection*, KxTcpConnection*> conmap_t;

  // threadfactory and sockfactory become the server's (null: defaults);
  // connectionTimeout (ms) bounds the event wait of Stop; timeout is the
  // idle period of pool workers; poolWaitTime (ms) how long an accepted
  // client may wait for a busy pool's next free worker (0: refused at once).
  KxTcpServer(const KxInetAddress& address, int connectionTimeout, int maxPoolSize, int startPoolSize,
              bool deleteRunnables, const KxTimePeriod& timeout, KxPooledThreadFactory* threadfactory,
              KxTcpSocketFactory* sockfactory, int poolWaitTime = 0);
  KxTcpServer(unsigned short port, int connectionTimeout, int maxPoolSize, int startPoolSize,
              bool deleteRunnables, const KxTimePeriod& timeout, KxPooledThreadFactory* threadfactory,
              KxTcpSocketFactory* sockfactory, int poolWaitTime = 0);
  // Default pool sizes, runnables deleted, 60 s worker idle period.
  KxTcpServer(const KxInetAddress& address, int timeout, KxTcpSocketFactory* factory, int poolwaittime);
  KxTcpServer(unsigned short port, int timeout, KxTcpSocketFactory* factory);
  ~KxTcpServer() override;

  void Run() override;
  void Stop() override;

  // Reports PrintSelf(eDetails) under "DALTTcpServer".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

  // Removes the connection from the registry (it is neither stopped nor
  // deleted). Called by connection destructors on worker threads.
  virtual void CloseConnection(KxTcpConnection* connection);
  // Registers the connection, sets its server and hands it to the pool.
  virtual void AddConnection(KxTcpConnection* connection);
  // Wraps an accepted socket. A connection returned takes the socket over;
  // null (or a throw) leaves it to the server, which closes and deletes it.
  virtual KxTcpConnection* CreateConnection(KxTcpSocket* socket) = 0;
  // Opens, binds and listens unless already bound. Throws KxNetworkException.
  virtual void Bind(int backlog);
  virtual void Bind(KxInetAddress& address, int backlog);
  // False refuses the client before a connection object exists: the socket
  // is hard-closed and counted in m_invalidCounter. True here.
  virtual bool ValidConnection(KxTcpSocket& socket);
  // Hands any runnable to the pool: true when taken; false leaves it with
  // the caller, not run.
  [[nodiscard]] virtual bool DoWork(KxRunnable* runnable);
  virtual void StopThreadPool();

  // Before Start, for a server whose pool deletes its runnables: accepted
  // clients complete their handshakes (TLS) on a stage of their own
  // (KxHandshakeStage), not on a worker, and are closed when that takes
  // longer than `deadline`; only then does the connection go to the pool.
  // The connection is made (CreateConnection) before the handshake, so
  // what it holds (an address's place) holds during it. Throws
  // KxNetworkException when the stage cannot be made.
  void SetHandshakeDeadline(std::chrono::milliseconds deadline);
  // Handshakes closed at their deadline so far.
  std::uint64_t GetExpiredHandshakes() const { return m_handshakes ? m_handshakes->Expired() : 0; }

  // Opens the listening socket when it is not open (0; failures throw).
  KxErrorCode Open();
  // The listening socket's address; 0.0.0.0 port 0 while it is not open.
  KxInetAddress GetLocalAddress() const;
  // True from the start of Stop: a connection that begins to run after the
  // pool was told to stop is not stopped itself and must check this.
  bool IsStopping() const { return m_shutdown; }

 protected:
  std::atomic<bool> m_shutdown{false};
  KxTcpSocket m_server;
  KxCriticalSection m_sync;  // m_map
  conmap_t m_map;
  KxThreadPool m_pool;
  KxEvent m_event;
  std::atomic<const char*> m_state{"init"};
  int m_timeout;
  std::atomic<std::uint64_t> m_counter{0};
  std::atomic<std::uint64_t> m_invalidCounter{0};
  std::atomic<bool> m_bound{false};
  std::unique_ptr<KxTcpSocketFactory> m_factory;

 private:
  void Init(KxTcpSocketFactory* factory);
  // Shut down / close the listening descriptor; one at a time so a shutdown
  // never hits a descriptor number already reused elsewhere.
  void ShutdownListener();
  void CloseListener();
  // Ends the thread without waiting for the event (destructor).
  void EndThread();

  bool m_deleteRunnables = true;
  mutable std::mutex m_listenLock;
  std::unique_ptr<KxHandshakeStage> m_handshakes;
};

#endif
