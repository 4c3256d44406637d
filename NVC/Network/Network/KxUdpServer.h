#ifndef KXUDPSERVER_H
#define KXUDPSERVER_H

#include <atomic>
#include <iosfwd>
#include <map>

#include "KxCriticalSection.h"
#include "KxEvent.h"
#include "KxInspectable.h"
#include "KxPrintSelf.h"
#include "KxThread.h"
#include "KxThreadPool.h"
#include "KxUdpConnection.h"
#include "KxUdpSocket.h"

// A datagram server on a thread of its own: for every datagram on its socket
// (bound at construction, on all local interfaces) it makes a connection
// object (CreateConnection), reads the datagram into it on the server thread
// and runs it on a worker of its own pool, which replies with Send. After
// each wait the thread takes every datagram already queued (up to 64) before
// it waits again. Every receive and send goes through KxUdpCriticalSection.
//
// Use: construct (throws KxNetworkException when the socket cannot be bound);
// Start(); Stop(); destroy. A derived server must call Stop() in its own
// destructor (the thread calls its virtual functions).
//
// Stop: sets the flag the loop polls every second and shuts the socket down,
// which wakes the wait at once; waits up to the time-out for the thread's
// completion event (posted once the socket is closed); then stops the pool,
// calling Stop of the running connections. It does not wait for the thread
// itself; the destructor does.
//
// Pool refusal: a connection the pool does not take (all workers busy past
// the pool wait time, or stopped) is unregistered and, with a pool that
// deletes its runnables, deleted; its datagram is dropped without a reply.
class KxUdpServer : public KxThread, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxUdpConnection*, KxUdpConnection*> conmap_t;

  // Default pool sizes, runnables deleted, 60 s worker idle period.
  KxUdpServer(unsigned short port, int timeout);
  KxUdpServer(const KxInetAddress& address, int timeout);
  // factory becomes the pool's (null: plain workers); timeout is the idle
  // period of pool workers; connectionTimeout (ms) bounds the wait of Stop.
  KxUdpServer(unsigned short port, int connectionTimeout, int maxPoolSize, int startPoolSize, bool deleteRunnables,
              const KxTimePeriod& timeout, KxPooledThreadFactory* factory);
  ~KxUdpServer() override;

  void Run() override;
  void Stop() override;

  // Reports PrintSelf(eDetails) under "DALTUdpServer".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

  // A new, empty connection of the derived kind; must not be null.
  virtual KxUdpConnection* CreateConnection() = 0;
  // Admission of a datagram's sender, on the server thread after the
  // datagram is read and before it reaches the pool: false drops it
  // unanswered. True here.
  virtual bool ValidSender(const KxInetAddress& sender);
  // Removes the connection from the registry; does not delete it.
  void CloseConnection(KxUdpConnection* connection);

 protected:
  std::atomic<bool> m_shutdown{false};
  KxUdpSocket m_socket;
  KxCriticalSection m_sync;  // m_map
  conmap_t m_map;
  KxThreadPool m_pool;
  KxEvent m_event;
  std::atomic<const char*> m_state{"init"};
  int m_timeout;

 private:
  // The datagrams already queued (at most 64), without waiting.
  void ReadQueuedDatagrams();
  void Dispatch(KxUdpConnection* connection);
  // Shut down / close the socket under the process-wide UDP lock, so no
  // send or shutdown ever meets a descriptor number already reused.
  void ShutdownSocket();
  void CloseSocket();

  bool m_deleteRunnables = true;
};

#endif
