#ifndef KXUDPCRITICALSECTION_H
#define KXUDPCRITICALSECTION_H

#include <sys/types.h>

#include <cstddef>

#include "KxCriticalSection.h"

class KxInetAddress;
class KxUdpSocket;

// The one process-wide lock every UDP receive and send of the servers goes
// through, so no two threads use a UDP socket at once (a worker's reply and
// the server thread's next receive never overlap). Results are the socket's,
// unchanged; a throw from the socket releases the lock.
class KxUdpCriticalSection : public KxCriticalSection {
 public:
  // The process-wide instance, made on first use.
  static KxUdpCriticalSection& Itself();

  ssize_t RecvFrom(KxUdpSocket& socket, KxInetAddress& address, void* buffer, size_t bytes);
  // As RecvFrom, without waiting: -1 (errno EAGAIN) when nothing is queued.
  ssize_t RecvQueued(KxUdpSocket& socket, KxInetAddress& address, void* buffer, size_t bytes);
  ssize_t SendTo(KxUdpSocket& socket, const KxInetAddress& address, const char* buffer, size_t bytes);
  // Waits, without the lock, up to `timeout` ms (-1: without limit) for a
  // datagram, then RecvFrom. Otherwise the wait's result: 0 when the time
  // passed, negative on error, positive when only an exception was seen.
  ssize_t WaitForRecv(KxUdpSocket& socket, KxInetAddress& address, void* buffer, size_t bytes, int timeout);
};

#endif
