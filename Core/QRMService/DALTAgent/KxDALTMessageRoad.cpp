/*
 * Runs one message through a worker and turns the way it ended into an Outcome, so no exception
 * from the worker leaves Serve. HandOver packs the same work into a task for a waiting worker,
 * which serves the message again from the start and passes the result to the transport.
 */
#include "KxDALTMessageRoad.h"

#include <utility>

#include "Clock.h"
#include "KxDALTConnection.h"
#include "KxDALTWaitingWorkers.h"
#include "KxDALTWorker.h"
#include "KxException.h"

KxDALTMessageRoad::Outcome KxDALTMessageRoad::Serve(KxDALTWorker& worker, KxDALTConnection& record,
                                                    const char* data, size_t size, std::string& reply,
                                                    KxOutsideWait::Mode mode, KxOutsideWait::Counted* counted) {
  // The reply may already hold earlier answers. If it has 40 bytes and serving appends 12 before
  // it throws, it is cut back to 40.
  const size_t replied = reply.size();
  KxOutsideWait::Scope scope(mode, counted);
  try {
    return worker.Serve(data, size, record.getAddress(), &record, reply) ? Outcome::kAnswered : Outcome::kEnded;
  } catch (const KxOutsideWait::HandOff&) {
    reply.resize(replied);
    return Outcome::kHandedOff;
  } catch (const KxStreamException&) {
    reply.resize(replied);  // an unfinished reply is never sent
    return Outcome::kStreamBroken;
  } catch (...) {
    reply.resize(replied);
    return Outcome::kBroken;
  }
}

bool KxDALTMessageRoad::HandOver(KxDALTWaitingWorkers& waiting, const char* data, size_t size,
                                 std::uint32_t address, std::uint16_t port, const KxOutsideWait::Counted& counted,
                                 Deliver deliver) {
  const std::int64_t readMillis = kstr::Clock::NowMicros() / 1000;
  // The task owns copies of the message and the counts, because the caller's buffer and Counted
  // may be gone when it runs. It is mutable since Serve changes the counts.
  return waiting.Submit([message = std::string(data, size), address, port, counted = counted, readMillis,
                         deliver = std::move(deliver)](KxDALTWorker& worker, KxDALTConnection& record,
                                                       KxOutsideWait::Mode mode) mutable {
    record.setAddress(address);
    record.setPort(port);
    record.setIdleUntilNextStage();
    record.setReadAt(readMillis);
    std::string reply;
    const Outcome outcome = Serve(worker, record, message.data(), message.size(), reply, mode, &counted);
    record.setIdle();
    // Serve catches all failures, so the transport also hears of a broken message, with an empty
    // reply.
    deliver(reply, outcome, message);
  });
}
