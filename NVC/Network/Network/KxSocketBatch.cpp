#include "KxSocketBatch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

struct KxSocketBatch::Ring {
  io_uring ring{};
};

KxSocketBatch::KxSocketBatch() = default;

KxSocketBatch::~KxSocketBatch() { Close(); }

bool KxSocketBatch::Open(unsigned capacity) {
  Close();
  auto ring = std::make_unique<Ring>();
  // One submitting thread, whose completions are posted when it asks:
  // nothing runs behind its back. Older kernels lack these; plain set-up then.
  const unsigned flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (io_uring_queue_init(capacity, &ring->ring, flags) != 0 && io_uring_queue_init(capacity, &ring->ring, 0) != 0) {
    return false;
  }
  m_ring = std::move(ring);
  m_tags.reserve(capacity);
  m_results.reserve(capacity);
  return true;
}

void KxSocketBatch::Close() {
  if (!m_ring) return;
  io_uring_queue_exit(&m_ring->ring);
  m_ring.reset();
}

bool KxSocketBatch::Recv(int fd, void* buffer, size_t length, std::uint64_t tag) {
  io_uring_sqe* sqe = m_ring ? io_uring_get_sqe(&m_ring->ring) : nullptr;
  if (!sqe) return false;
  io_uring_prep_recv(sqe, fd, buffer, length, MSG_DONTWAIT);
  io_uring_sqe_set_data64(sqe, tag);
  m_tags.push_back(tag);
  ++m_queued;
  return true;
}

bool KxSocketBatch::Send(int fd, const void* buffer, size_t length, std::uint64_t tag) {
  io_uring_sqe* sqe = m_ring ? io_uring_get_sqe(&m_ring->ring) : nullptr;
  if (!sqe) return false;
  io_uring_prep_send(sqe, fd, buffer, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  io_uring_sqe_set_data64(sqe, tag);
  m_tags.push_back(tag);
  ++m_queued;
  return true;
}

const std::vector<KxSocketBatch::Result>& KxSocketBatch::Run() {
  m_results.clear();
  if (m_queued == 0) return m_results;
  io_uring& ring = m_ring->ring;
  // MSG_DONTWAIT calls complete while they are submitted: the wait below
  // returns as soon as the kernel has been through them.
  bool failed = false;
  for (;;) {
    const int rc = io_uring_submit_and_wait(&ring, static_cast<unsigned>(m_queued));
    if (rc >= 0 || (rc != -EINTR && rc != -EAGAIN && rc != -EBUSY)) {
      failed = rc < 0;
      break;
    }
  }
  while (!failed && m_results.size() < m_queued) {
    io_uring_cqe* cqe = nullptr;
    const int rc = io_uring_wait_cqe(&ring, &cqe);
    if (rc == -EINTR) continue;
    if (rc != 0) {
      failed = true;
      break;
    }
    m_results.push_back({io_uring_cqe_get_data64(cqe), cqe->res});
    io_uring_cqe_seen(&ring, cqe);
  }
  if (failed) {
    // The ring is closed with whatever it still holds: the calls not
    // reported moved nothing the caller can see.
    Close();
    for (std::uint64_t tag : m_tags) {
      const bool reported = std::any_of(m_results.begin(), m_results.end(), [tag](const Result& r) { return r.tag == tag; });
      if (!reported) m_results.push_back({tag, -EAGAIN});
    }
  }
  m_tags.clear();
  m_queued = 0;
  return m_results;
}
