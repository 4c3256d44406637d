#ifndef KXIO_H
#define KXIO_H

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>

// Thin calls on raw descriptors. Each returns what the system call returns
// (-1 on failure, the reason in errno). Calls interrupted by a signal are
// resumed instead of failing with EINTR; Close is never repeated (the
// descriptor is gone either way). Send and SendTo never raise SIGPIPE: a
// peer that went away gives -1 with EPIPE.
class KxIO {
 public:
  static int Accept(int fd, sockaddr* addr, socklen_t* addrLen);
  static int Bind(int fd, const sockaddr* addr, socklen_t addrLen);
  static int Listen(int fd, int backlog);
  // 0 when connected. For a blocking descriptor interrupted by a signal, waits
  // for the connection to complete and reports its outcome.
  static int Connect(int fd, const sockaddr* addr, socklen_t addrLen);
  static int Close(int fd);
  static int Shutdown(int fd, int how);
  static ssize_t Send(int fd, const void* buffer, size_t bytes, int flags);
  static ssize_t Recv(int fd, void* buffer, size_t bytes, int flags);
  static ssize_t SendTo(int fd, const void* buffer, size_t bytes, int flags, const sockaddr* to, socklen_t toLen);
  static ssize_t RecvFrom(int fd, void* buffer, size_t bytes, int flags, sockaddr* from, socklen_t* fromLen);
  // The number of ready descriptors, the sets filled in; waits without limit.
  static int Select(int nfds, fd_set* readers, fd_set* writers, fd_set* exceptions);
  // As above, waiting at most `timeout` in all (0 when it passed).
  static int Select(int nfds, fd_set* readers, fd_set* writers, fd_set* exceptions, const timeval& timeout);
  // True when the socket's connection is established; otherwise false with
  // the pending socket error (or ENOTCONN) in errno.
  static bool IsConnected(int fd);
};

#endif
