#ifndef KSTR_BASICSOCKET_H
#define KSTR_BASICSOCKET_H

#include <sys/socket.h>

namespace kstr {

// Sole owner of one socket descriptor; closed on destruction. Failing calls
// raise SysException with the call's name and error number, except Accept,
// which reports -1 and leaves errno for the caller to judge.
class BasicSocket {
 public:
  enum ShutdownType { Read = SHUT_RD, Write = SHUT_WR, Both = SHUT_RDWR };

  explicit BasicSocket(int fd) : m_fd(fd) {}
  BasicSocket(int family, int type, int protocol);
  virtual ~BasicSocket();
  BasicSocket(const BasicSocket&) = delete;
  BasicSocket& operator=(const BasicSocket&) = delete;

  int GetFD() const { return m_fd; }
  // setsockopt with an int value; returns its result untested.
  int SetOption(int level, int name, int value);
  void Listen(int backlog);
  void Shutdown(ShutdownType how);
  // The new descriptor, or -1 with errno set.
  int Accept(sockaddr* peer, socklen_t* length, int flags = SOCK_CLOEXEC);

 private:
  int m_fd;
};

}  // namespace kstr

#endif
