#ifndef KSTR_POLICYDB_CALLDEADLINE_H
#define KSTR_POLICYDB_CALLDEADLINE_H

#include <chrono>
#include <optional>

namespace kstr {
namespace PolicyBroker {
namespace PolicyDB {

// Bounds the broker calls of one thread: while it lives, every call the
// constructing thread makes to a broker in another process (RemoteDatastore)
// gives up once `bound` has passed since the construction (the connection,
// the request and the answer of a call under way included) with
// CommException "no answer from the policy broker within N s", instead of
// after the usual two minutes. A call given up closes its connection; a
// request already written may still be made by the broker later.
//
// Nested ones keep the earliest end. Lives on one thread's stack only
// (it is a thread's own setting); the destructor restores the outer one.
class CallDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limit {
    Clock::time_point end;
    std::chrono::milliseconds bound;  // for the message
  };

  explicit CallDeadline(std::chrono::milliseconds bound);
  ~CallDeadline();
  CallDeadline(const CallDeadline&) = delete;
  CallDeadline& operator=(const CallDeadline&) = delete;

  // The calling thread's limit; none outside any CallDeadline.
  static std::optional<Limit> Current();

 private:
  std::optional<Limit> m_outer;
};

}  // namespace PolicyDB
}  // namespace PolicyBroker
}  // namespace kstr

#endif
