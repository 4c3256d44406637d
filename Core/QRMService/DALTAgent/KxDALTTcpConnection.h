#ifndef KXDALTTCPCONNECTION_H
#define KXDALTTCPCONNECTION_H

#include <cstdint>
#include <iosfwd>
#include <string>

#include <vector>

#include "KxCatEngineLoopClient.h"
#include "KxDALTConnection.h"
#include "KxDALTDecisionFibers.h"
#include "KxDALTMessageRoad.h"
#include "KxLogger.h"
#include "KxOutsideWait.h"
#include "KxTcpEventConnection.h"

class KxDALTWaitingWorkers;
class KxDALTWorker;

// One partner's TCP connection on an event loop of the integration server:
// frames each message by its length word and hands it, once whole, to the
// loop's worker, appending the reply. The connection ends after a request
// fails (the reply written so far still goes out) and is force-closed when
// no message completes within DALTTimeout minutes of the last one or of its
// own first byte (0: never). Refuses partners that are not on IPv4. Served
// by its loop's thread only; PrintSelf reads the record's atomics from any
// thread.
//
// A message whose decision must wait on an outside answer is not decided on
// the loop: it goes to the server's waiting workers, and its reply is queued
// on the connection when it comes, after the replies before it; the loop
// serves nothing more of this connection until then. With the workers full
// it is decided on the loop at once, the outside peer counted as
// unavailable.
//
// With the loop's engine client, the categorisation engine is not such a
// wait: the loop asks the engine for the message without waiting and serves
// its other partners meanwhile. While the engine runs, a message is decided
// on a stack of its own from the loop's fibers, which stops at the engine's
// question and goes on where it stopped once the answer has come. Without a
// free slot (or where the decision may not stop), the decision hands off at
// the question and is decided again, on the loop, once the answer has come
// (what the first run counted once per request is not counted again).
// Replies keep their order as above.
class KxDALTTcpConnection : public KxDALTConnection,
                            public KxTcpEventConnection,
                            private KxCatEngineLoopClient::Waiter,
                            private KxCatEngineLoopClient::Suspender {
 public:
  // `worker` (the loop's, not owned) serves every message; `peer` is the
  // partner; `waiting` (not owned; null: the loop waits itself) takes the
  // messages that must wait; `engine` (the loop's, not owned; may be null)
  // asks the engine without waiting when `waiting` is given; `fibers` (the
  // loop's, not owned; may be null) hold the decisions that stop there.
  // Destroyed on the loop's thread: a decision stopped at the engine's
  // question then ends without its answer.
  KxDALTTcpConnection(KxDALTWorker& worker, const KxInetAddress& peer, KxDALTWaitingWorkers* waiting = nullptr,
                      KxCatEngineLoopClient* engine = nullptr, KxDALTDecisionFibers* fibers = nullptr);
  ~KxDALTTcpConnection() override;

  size_t Serve(const char* data, size_t size, std::string& reply, bool& close) override;
  // "KxDALTTcpConnection: idle connection closed".
  void OnTimeout() override;
  std::int64_t IdleTimeoutMs() const override { return m_idleMs; }
  // PIXConnection.
  bool ClosesForcibly() const override;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // The record's report under "DALTConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests: the length of one DALTTimeout unit (a minute by default).
  static void SetIdleUnitForTest(std::int64_t milliseconds);

 private:
  // Whether the connection ends after a message served so (a stream that
  // ran out is reported).
  static bool Ends(KxDALTMessageRoad::Outcome outcome);
  // Decides data[0, size) on the loop, the engine asked through m_engine:
  // true when decided (the reply appended, `close` set when the connection
  // ends), false when the answer comes later (through a waiting worker or
  // DeliverOnLoop).
  bool Decide(const char* data, size_t size, std::string& reply, bool& close);
  // The engine's answer for the message in hand, on the loop.
  void Answered(KxCatEngineLoopClient::Answer& answer) override;
  // On the decision's fiber: asks the engine and suspends until Answered.
  bool AwaitAnswer(const KxCatEngineLoopClient::Question& question, std::vector<cKXCategory>& cats) override;
  // Starts or continues the decision of m_parked on m_slot's fiber, the
  // thread's per-decision state its own meanwhile; true when it ended.
  bool RunOnFiber();
  void DecideOnFiber();

  // Engine lookups asked for one message on the loop before it goes to a
  // waiting worker instead.
  static constexpr size_t kMaxEngineAsks = 4;

  KxDALTWorker& m_worker;
  KxDALTWaitingWorkers* m_waiting;
  KxCatEngineLoopClient* m_engine;
  KxDALTDecisionFibers* m_fibers;
  // The decision on a fiber: its slot, what its run came to, its reply,
  // the thread state it keeps while stopped.
  KxDALTDecisionFibers::Slot* m_slot = nullptr;
  struct FiberRun {
    KxDALTMessageRoad::Outcome outcome = KxDALTMessageRoad::Outcome::kAnswered;
    bool asked = false;
    KxCatEngineLoopClient::Question question;
  } m_fiberRun;
  std::string m_fiberReply;
  KxOutsideWait::State m_fiberWait{};
  KxCatEngineLoopClient::Scope* m_fiberScope = nullptr;
  bool m_ending = false;
  // The decision's asks, and where the one it waits for puts the answer.
  size_t m_fiberAsks = 0;
  std::vector<cKXCategory>* m_fiberCats = nullptr;
  // The message in hand while it waits for the engine: a copy, the
  // answers so far, the counts its runs made, when it was read.
  std::string m_parked;
  std::string m_reply;  // its reply, made when the answer came
  std::vector<KxCatEngineLoopClient::Answer> m_answers;
  KxOutsideWait::Counted m_counted;
  std::int64_t m_readMillis = 0;
  std::int64_t m_idleMs;
  kstr::diag::KxLogger m_logger;
};

#endif
