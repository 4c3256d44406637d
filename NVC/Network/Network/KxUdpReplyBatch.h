#ifndef KXUDPREPLYBATCH_H
#define KXUDPREPLYBATCH_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

class KxInetAddress;

// The replies to one receive batch of a UDP receiver, queued as its
// connection answers each datagram and sent together by one sendmmsg (or a
// few, when a reply fails), each to its own addressee and in the order
// queued. The bytes are copied, so the caller may reuse its buffer at once.
// The buffers grow to the largest batch seen and are kept: a warm batch
// allocates nothing.
//
// Not thread-safe: one per receiver thread.
class KxUdpReplyBatch {
 public:
  KxUdpReplyBatch();
  KxUdpReplyBatch(const KxUdpReplyBatch&) = delete;
  KxUdpReplyBatch& operator=(const KxUdpReplyBatch&) = delete;

  // Queues `length` bytes for `to` (IPv4 only; any other address throws, as
  // a plain send to it does).
  void Add(const KxInetAddress& to, const char* data, std::size_t length);
  bool Empty() const { return m_replies.empty(); }

  // Sends every queued reply from socket `fd`, then empties the batch. A
  // reply the system refuses is tried once more on its own (the error of a
  // message after the first of a call is lost) and then skipped: the replies
  // after it still go out. Returns the number of replies not sent.
  std::size_t Flush(int fd);

 private:
  struct Reply {
    sockaddr_in to;
    std::size_t offset;
    std::size_t length;
  };
  std::string m_bytes;
  std::vector<Reply> m_replies;
  std::vector<iovec> m_iov;
  std::vector<mmsghdr> m_msgs;
};

#endif
