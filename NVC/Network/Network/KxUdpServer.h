#ifndef KXUDPSERVER_H
#define KXUDPSERVER_H

#include <atomic>
#include <iosfwd>
#include <map>
#include <mutex>

#include "KxCriticalSection.h"
#include "KxEvent.h"
#include "KxInspectable.h"
#include "KxPrintSelf.h"
#include "KxThread.h"
#include "KxUdpConnection.h"
#include "KxUdpSocket.h"

// A datagram server: one socket (bound at construction, on all local
// interfaces) read by a fixed set of receiver threads. Each receiver owns one
// connection object (CreateConnection, called once on that thread) and
// serves every datagram it takes on its own thread: it receives a batch
// (recvmmsg, at most 16), and for each datagram checks the sender
// (ValidSender), copies it into its connection and runs the connection, whose
// Send queues the reply in the receiver's reply batch; once the batch's
// datagrams are served, their replies go out together (sendmmsg: no lock,
// the socket is shared by the kernel), each to its sender, in order. A reply
// the system refuses is skipped, not reported, and the others still go.
// After a batch of more than one datagram the receiver yields its CPU, so
// receivers sharing a CPU take turns between batches, not mid-batch with
// datagrams in hand that would wait out the others' time slices.
// Nothing is handed to another thread and nothing is allocated per datagram.
//
// Threads: the server's own thread (Start) is the first receiver and starts
// the others; it ends once all have ended. Stop, PrintSelf and
// HandleInspection may come from any thread.
//
// Use: construct (throws KxNetworkException when the socket cannot be bound);
// Start(); Stop(); destroy. A derived server must call Stop() in its own
// destructor (the receivers call its virtual functions).
//
// Stop: sets the flag every receiver checks after each datagram and shuts
// the socket's read side down, which wakes every waiting receiver at once.
// The datagrams served so far are finished and answered; datagrams still queued
// are dropped unread. Stop waits up to the time-out for the receivers to end
// (the socket is closed once they have); the destructor waits for them.
class KxUdpServer : public KxThread, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef std::map<KxUdpConnection*, KxUdpConnection*> conmap_t;

  // One receiver.
  KxUdpServer(unsigned short port, int timeout);
  KxUdpServer(const KxInetAddress& address, int timeout);
  // connectionTimeout (ms) bounds the wait of Stop; `receivers` (at least 1)
  // threads read the socket.
  KxUdpServer(unsigned short port, int connectionTimeout, int receivers);
  ~KxUdpServer() override;

  void Run() override;
  void Stop() override;

  // Reports PrintSelf(eDetails) under "DALTUdpServer".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  // "total threads" counts the live receivers, "idle threads" those
  // waiting for a datagram; "connections" lists each receiver's connection.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

  // A new, empty connection of the derived kind; must not be null. Called
  // once per receiver, on that receiver's thread; the server owns it.
  virtual KxUdpConnection* CreateConnection() = 0;
  // Admission of a datagram's sender, on the receiver's thread before the
  // datagram reaches its connection: false drops it unanswered. True here.
  virtual bool ValidSender(const KxInetAddress& sender);
  // Removes the connection from the registry; does not delete it.
  void CloseConnection(KxUdpConnection* connection);

 protected:
  std::atomic<bool> m_shutdown{false};
  KxUdpSocket m_socket;
  KxCriticalSection m_sync;  // m_map
  conmap_t m_map;
  KxEvent m_event;
  std::atomic<const char*> m_state{"init"};
  int m_timeout;

 private:
  // One receiver's life: its connection, then datagrams until Stop.
  void Receive();
  // Shut down / close the socket under m_socketLock, so no shutdown ever
  // meets a descriptor number already reused.
  void ShutdownSocket();
  void CloseSocket();

  const int m_receivers;
  std::atomic<int> m_live{0};
  std::atomic<int> m_idle{0};
  mutable std::mutex m_socketLock;
};

#endif
