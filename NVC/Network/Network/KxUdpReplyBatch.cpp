#include "KxUdpReplyBatch.h"

#include <cerrno>

#include "KxInetAddress.h"

namespace {
// A typical batch: the receive batch's size.
constexpr std::size_t kExpectedReplies = 16;
}  // namespace

KxUdpReplyBatch::KxUdpReplyBatch() {
  m_replies.reserve(kExpectedReplies);
  m_iov.reserve(kExpectedReplies);
  m_msgs.reserve(kExpectedReplies);
}

void KxUdpReplyBatch::Add(const KxInetAddress& to, const char* data, std::size_t length) {
  Reply reply{};
  to.GetAddr(reply.to);
  reply.offset = m_bytes.size();
  reply.length = length;
  m_bytes.append(data, length);
  m_replies.push_back(reply);
}

std::size_t KxUdpReplyBatch::Flush(int fd) {
  const std::size_t n = m_replies.size();
  // Pointers into m_bytes only now: it may have moved while replies were added.
  m_iov.resize(n);
  m_msgs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    m_iov[i] = {&m_bytes[m_replies[i].offset], m_replies[i].length};
    m_msgs[i] = {};
    m_msgs[i].msg_hdr.msg_name = &m_replies[i].to;
    m_msgs[i].msg_hdr.msg_namelen = sizeof m_replies[i].to;
    m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
    m_msgs[i].msg_hdr.msg_iovlen = 1;
  }
  std::size_t failed = 0;
  std::size_t next = 0;
  while (next < n) {
    const int sent = ::sendmmsg(fd, &m_msgs[next], static_cast<unsigned>(n - next), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent > 0) {
      // Short of n: the next reply failed and its error was dropped; the next
      // call tries it again and reports it.
      next += static_cast<std::size_t>(sent);
      continue;
    }
    // The first reply of this call failed on its own: skip it.
    ++failed;
    ++next;
  }
  m_bytes.clear();
  m_replies.clear();
  return failed;
}
