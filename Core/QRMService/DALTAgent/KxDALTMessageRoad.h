#ifndef KXDALTMESSAGEROAD_H
#define KXDALTMESSAGEROAD_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "KxOutsideWait.h"

class KxDALTConnection;
class KxDALTWaitingWorkers;
class KxDALTWorker;

// The road of one integration message on a thread that serves many partners
// (a TCP event loop, a UDP receiver), the same for both transports: decided
// there unless its decision must wait on an outside answer; then decided
// once on a waiting worker, which hands the answer to the transport; with
// the workers full, decided there at once with the outside peer counted as
// unavailable. What the first run counted once per request before the hand-off
// is not counted again: the runs share the request's KxOutsideWait::Counted.
class KxDALTMessageRoad {
 public:
  enum class Outcome {
    kAnswered,      // the reply is whole
    kEnded,         // the dispatcher says the connection must end; its reply stays
    kStreamBroken,  // the message ran out (KxStreamException): no reply
    kBroken,        // any other failure: no reply
    kHandedOff,     // only in kHandOff mode: nothing appended
  };
  // Called on the waiting worker with the reply, how serving ended and the
  // message itself. Must not throw.
  using Deliver = std::function<void(std::string& reply, Outcome outcome, const std::string& message)>;

  // Serves data[0, size) with `worker`, recording in `record`, in `mode`,
  // its once-per-request counts kept in `counted` (null: all count), which
  // earlier runs of the message began; appends the reply to `reply`
  // (nothing of a broken or handed-off one).
  static Outcome Serve(KxDALTWorker& worker, KxDALTConnection& record, const char* data, size_t size,
                       std::string& reply, KxOutsideWait::Mode mode, KxOutsideWait::Counted* counted = nullptr);

  // The serving thread's road for one message from `address`:`port`
  // (`waiting` null: the thread waits itself). On kHandedOff the answer comes
  // later through the Deliver that `makeDeliver()` returns, called only then.
  template <class MakeDeliver>
  static Outcome ServeOrHandOver(KxDALTWorker& worker, KxDALTConnection& record, KxDALTWaitingWorkers* waiting,
                                 const char* data, size_t size, std::uint32_t address, std::uint16_t port,
                                 std::string& reply, MakeDeliver makeDeliver) {
    using Mode = KxOutsideWait::Mode;
    if (!waiting) return Serve(worker, record, data, size, reply, Mode::kWait);
    KxOutsideWait::Counted counted;
    const Outcome outcome = Serve(worker, record, data, size, reply, Mode::kHandOff, &counted);
    if (outcome != Outcome::kHandedOff) return outcome;
    return HandOverOrServe(worker, record, waiting, data, size, address, port, counted, reply, makeDeliver);
  }

  // The rest of that road for a message whose run(s) on the serving thread
  // handed it off, having counted what `counted` holds: a waiting worker
  // decides it (kHandedOff), or with the workers full it is decided here at
  // once, its outside peers counted as unavailable.
  template <class MakeDeliver>
  static Outcome HandOverOrServe(KxDALTWorker& worker, KxDALTConnection& record, KxDALTWaitingWorkers* waiting,
                                 const char* data, size_t size, std::uint32_t address, std::uint16_t port,
                                 KxOutsideWait::Counted& counted, std::string& reply, MakeDeliver makeDeliver) {
    if (HandOver(*waiting, data, size, address, port, counted, makeDeliver())) return Outcome::kHandedOff;
    return Serve(worker, record, data, size, reply, KxOutsideWait::Mode::kRefuse, &counted);
  }

 private:
  // Queues the message (with a copy of `counted`) on `waiting`; false when
  // the set is full. The
  // worker's record times the request from now, when the serving thread
  // gave it up, so the wait for a worker shows in the request's time.
  static bool HandOver(KxDALTWaitingWorkers& waiting, const char* data, size_t size, std::uint32_t address,
                       std::uint16_t port, const KxOutsideWait::Counted& counted, Deliver deliver);
};

#endif
