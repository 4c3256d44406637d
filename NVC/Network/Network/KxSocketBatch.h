#ifndef KXSOCKETBATCH_H
#define KXSOCKETBATCH_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct io_uring;

// Many non-blocking recv and send calls, on as many sockets, made with one
// system call (an io_uring). Each call behaves as recv(fd, buf, len,
// MSG_DONTWAIT) or send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT) would:
// it takes or gives what it can now and never waits. An event loop that
// serves many clients makes two system calls a round this way instead of
// two per client.
//
// Open() fails (Ok() stays false) where the kernel offers no io_uring or
// forbids it: callers then make the calls one by one. A batch belongs to
// one thread: Open, Recv, Send and Run come from the thread that opened it.
// The buffers given to Recv and Send must stay valid until Run returns.
class KxSocketBatch {
 public:
  struct Result {
    std::uint64_t tag;
    int result;  // bytes moved, or -errno
  };

  KxSocketBatch();
  ~KxSocketBatch();
  KxSocketBatch(const KxSocketBatch&) = delete;
  KxSocketBatch& operator=(const KxSocketBatch&) = delete;

  // Room for `capacity` calls a round. False when the kernel refuses.
  bool Open(unsigned capacity);
  bool Ok() const { return m_ring != nullptr; }
  // Calls queued and not yet run; at most the capacity.
  size_t Queued() const { return m_queued; }

  // Queue a call; false when the round is full (nothing queued).
  bool Recv(int fd, void* buffer, size_t length, std::uint64_t tag);
  bool Send(int fd, const void* buffer, size_t length, std::uint64_t tag);

  // Makes every queued call and returns one result for each, in any order.
  // Should the ring itself fail, it is closed (Ok() turns false) and the
  // calls it did not make report -EAGAIN: nothing was moved, so the caller
  // loses nothing by trying again with plain calls.
  // The kernel may take fewer calls than queued: the rest are submitted
  // again; a kernel that takes none with none in flight counts as failed.
  const std::vector<Result>& Run();

  // Tests: the submit step (io_uring_submit when null), for every batch.
  typedef int (*SubmitFunc)(io_uring* ring);
  static void SetSubmitForTests(SubmitFunc submit);

 private:
  struct Ring;

  void Close();

  std::unique_ptr<Ring> m_ring;
  size_t m_queued = 0;
  std::vector<std::uint64_t> m_tags;  // queued, for the calls a failed ring never made
  std::vector<Result> m_results;
};

#endif
