#include "KxSocketBatch.h"

#include <liburing.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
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

namespace {
std::atomic<KxSocketBatch::SubmitFunc> g_submit{nullptr};
// Rounds in a row in which the kernel takes no call and none is in flight
// before the ring counts as failed.
constexpr int kRefusedRounds = 3;
}  // namespace

void KxSocketBatch::SetSubmitForTests(SubmitFunc submit) { g_submit.store(submit); }

const std::vector<KxSocketBatch::Result>& KxSocketBatch::Run() {
  m_results.clear();
  if (m_queued == 0) return m_results;
  io_uring& ring = m_ring->ring;
  const SubmitFunc submit = g_submit.load();
  // MSG_DONTWAIT calls complete while they are submitted, so their results
  // are there when the submit returns. Only calls the kernel took are waited
  // for: it may take fewer than were queued.
  bool failed = false;
  size_t submitted = 0;
  int refused = 0;
  while (!failed && m_results.size() < m_queued) {
    if (submitted < m_queued) {
      const int rc = submit ? submit(&ring) : io_uring_submit(&ring);
      if (rc > 0) {
        submitted += static_cast<size_t>(rc);
        refused = 0;
      } else if (rc != 0 && rc != -EINTR && rc != -EAGAIN && rc != -EBUSY) {
        failed = true;
        break;
      } else if (submitted == m_results.size() && ++refused == kRefusedRounds) {
        failed = true;
        break;
      }
    }
    while (m_results.size() < submitted) {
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
