/*
 * Puts one shared lock around receives and sends on UDP sockets. WaitForRecv selects first with no
 * lock held and goes through RecvFrom, which takes the lock, only once the socket is readable.
 */
#include "KxUdpCriticalSection.h"

#include "KxSelect.h"
#include "KxUdpSocket.h"
#include "Mutex.h"

KxUdpCriticalSection& KxUdpCriticalSection::Itself() {
  // C++ makes the first construction of a local static thread-safe, so callers racing here get the
  // same lock.
  static KxUdpCriticalSection instance;
  return instance;
}

ssize_t KxUdpCriticalSection::RecvFrom(KxUdpSocket& socket, KxInetAddress& address, void* buffer, size_t bytes) {
  kstr::Lock<KxUdpCriticalSection> lock(*this);
  return socket.ReadFrom(static_cast<char*>(buffer), bytes, address);
}

ssize_t KxUdpCriticalSection::RecvQueued(KxUdpSocket& socket, KxInetAddress& address, void* buffer, size_t bytes) {
  kstr::Lock<KxUdpCriticalSection> lock(*this);
  return socket.ReadQueued(static_cast<char*>(buffer), bytes, address);
}

ssize_t KxUdpCriticalSection::SendTo(KxUdpSocket& socket, const KxInetAddress& address, const char* buffer,
                                     size_t bytes) {
  kstr::Lock<KxUdpCriticalSection> lock(*this);
  return socket.WriteTo(address, buffer, bytes);
}

ssize_t KxUdpCriticalSection::WaitForRecv(KxUdpSocket& socket, KxInetAddress& address, void* buffer, size_t bytes,
                                          int timeout) {
  KxSelect select;
  select.AddReader(socket.GetHandle());
  select.AddException(socket.GetHandle());
  // -1 waits without limit; 0 only tests.
  const int ready = timeout < 0 ? select.Select(KxTimePeriod(), true)
                                : select.Select(KxTimePeriod::FromMilliseconds(timeout), false);
  // Locking only from here on lets SendTo run while this thread waits in the select. An exception
  // alone skips the read and returns the positive count.
  if (ready > 0 && select.Readable(socket.GetHandle())) return RecvFrom(socket, address, buffer, bytes);
  return ready;
}
