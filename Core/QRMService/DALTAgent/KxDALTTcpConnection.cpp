/*
 * Cuts a partner's byte stream into length-prefixed messages and gets each one decided directly on
 * the loop thread, on a fiber, or by a waiting worker. Serve takes one frame per call; with an
 * engine client it passes the frame to Decide, which either finishes or returns false with the
 * message kept in m_parked. Answered later enters Decide again with that same buffer, and the
 * matching pointer marks the run as a continuation. m_parked, m_answers, m_counted and the slot
 * describe a single message, so the next frame must wait until the current reply is delivered.
 */
#include "KxDALTTcpConnection.h"

#include <atomic>
#include <sstream>
#include <string>

#include "Clock.h"
#include "KxApplication.h"
#include "KxCatEngineAgent.h"
#include "KxDALTHeader.h"
#include "KxDALTMessageRoad.h"
#include "KxDALTWaitingWorkers.h"
#include "KxDALTWorker.h"
#include "KxDiagManager.h"
#include "KxFiber.h"
#include "KxQRMSvrIniParameters.h"
#include "KxTcpEventServer.h"

namespace {
const char kDALTTcpConnectionInspectionName[] = "FilteringService.DALT.DALTTcpConnection";
// Read once per connection, in the constructor, so a change reaches only connections made
// afterwards. By default a DALTTimeout of 5 gives 5 * 60000 = 300000 ms.
std::atomic<std::int64_t> g_idleUnitMs{60000};

void Report(const kstr::diag::KxLogger& logger, const char* text, int line) {
  if (KxApplication::Exists()) KxApplication::Itself()->Trace(std::string(text), __FILE__, line);
  DIAG_LOG(logger, kstr::diag::LV_ERROR, text);
}

// What a waiting worker reports for a connection goes through this one.
const kstr::diag::KxLogger& TcpSharedLogger() {
  // Left undeleted, so it stays usable during static destruction.
  static const kstr::diag::KxLogger* logger = new kstr::diag::KxLogger("FilteringService.DALT");
  return *logger;
}
}  // namespace

void KxDALTTcpConnection::SetIdleUnitForTest(std::int64_t milliseconds) { g_idleUnitMs = milliseconds; }

// m_fibers is initialised from the member m_engine, so m_engine must stay declared before it.
// Without waiting workers both become null and Serve takes its plain path.
KxDALTTcpConnection::KxDALTTcpConnection(KxDALTWorker& worker, const KxInetAddress& peer,
                                         KxDALTWaitingWorkers* waiting, KxCatEngineLoopClient* engine,
                                         KxDALTDecisionFibers* fibers)
    : m_worker(worker),
      m_waiting(waiting),
      m_engine(waiting ? engine : nullptr),
      m_fibers(m_engine ? fibers : nullptr),
      m_idleMs(KxQRMSvrIniParameters::getDALTTimeout() * g_idleUnitMs.load()),
      m_logger("FilteringService.DALT") {
  kstr::diag::KxDiagManager::AddInspectable(kDALTTcpConnectionInspectionName, this);
  if (peer.IsV4()) {
    setAddress(peer.GetIpAddress(false));
    setPort(peer.GetPort());
  }
  setIdle();
}

KxDALTTcpConnection::~KxDALTTcpConnection() {
  if (m_slot) {
    // Ended while the engine's answer was awaited: the decision ends
    // without it, as one handed off, and its stack unwinds.
    m_ending = true;
    // Resuming with m_ending set makes AwaitAnswer throw on the fiber, which runs the destructors
    // of its stack. Whatever still comes out is swallowed, since a destructor must not throw.
    try {
      RunOnFiber();
    } catch (...) {
    }
    // RunOnFiber has already returned the slot and cleared m_slot if it threw; the test keeps it
    // from being given back twice.
    if (m_slot) m_fibers->Give(m_slot);
    m_slot = nullptr;
  }
  kstr::diag::KxDiagManager::RemoveInspectable(kDALTTcpConnectionInspectionName,
                                               static_cast<kstr::diag::KxInspectable*>(this));
}

size_t KxDALTTcpConnection::Serve(const char* data, size_t size, std::string& reply, bool& close) {
  if (size < 2) return 0;
  // Big-endian, and the count includes these two bytes: 0x01 0x2C is a frame of 300 bytes, 298 of
  // them after the length word. Until the whole frame is there, 0 is returned and nothing is
  // consumed.
  const unsigned length = (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]);
  // A length too short for a header is refused at once, on its 2 bytes.
  const size_t frame = length < KxDALTHeader::s_headerLength ? 2 : length;
  if (size < frame) return 0;
  using Outcome = KxDALTMessageRoad::Outcome;
  if (m_engine) {
    // Reset here and not in Decide, which runs several times for one message and needs the answers
    // and counts of its earlier runs.
    m_answers.clear();
    m_fiberAsks = 0;
    m_counted.Clear();
    m_readMillis = kstr::Clock::NowMicros() / 1000;
    if (!Decide(data, frame, reply, close)) AwaitReply();
    return frame;
  }
  const Outcome outcome = KxDALTMessageRoad::ServeOrHandOver(
      m_worker, *this, m_waiting, data, frame, getAddress(), m_port.load(), reply, [this] {
        // The inner callback holds the ticket and not this, so a worker that finishes late does
        // not touch the connection object.
        return [ticket = ReplyTicket()](std::string& answer, Outcome served, const std::string&) {
          KxTcpEventServer::Deliver(ticket, std::move(answer), Ends(served));
        };
      });
  if (outcome == Outcome::kHandedOff) {
    setIdle();  // a waiting worker's record times the rest
    AwaitReply();
  } else if (Ends(outcome)) {
    close = true;
  }
  return frame;
}

bool KxDALTTcpConnection::Decide(const char* data, size_t size, std::string& reply, bool& close) {
  using Outcome = KxDALTMessageRoad::Outcome;
  for (;;) {
    // On a first run data points into the loop's input buffer; on a later one it is m_parked
    // itself. A slot is taken on first runs only, so a message that began without a fiber is
    // repeated without one.
    const bool again = data == m_parked.data();
    KxCatEngineLoopClient::Question question;
    bool asked = false;
    Outcome outcome;
    if (!m_slot && !again && m_fibers) {
      const KxCatEngineAgent* engine = KxCatEngineAgent::itself();
      if (engine && engine->AsksNow()) m_slot = m_fibers->Take();
    }
    if (m_slot) {
      if (!again) {
        m_parked.assign(data, size);  // the loop's input buffer moves on
        data = m_parked.data();
      }
      if (!RunOnFiber()) return false;  // stopped at the engine's question
      m_fibers->Give(m_slot);
      m_slot = nullptr;
      outcome = m_fiberRun.outcome;
      asked = m_fiberRun.asked;
      question = std::move(m_fiberRun.question);
      // The fiber writes to m_fiberReply because the caller's reply string may be gone by the time
      // it resumes. After a hand-off that text is dropped, as the message is decided again from
      // the start.
      if (outcome != Outcome::kHandedOff) reply.append(m_fiberReply);
    } else {
      if (again) {
        // Decided again: nothing of the run before is closed as a stage,
        // and the request's time still begins at its reading.
        setIdleUntilNextStage();
        setReadAt(m_readMillis);
      }
      KxCatEngineLoopClient::Scope scope(&m_answers);
      outcome = KxDALTMessageRoad::Serve(m_worker, *this, data, size, reply, KxOutsideWait::Mode::kHandOff,
                                         &m_counted);
      asked = outcome == Outcome::kHandedOff && scope.TakeQuestion(question);
    }
    if (outcome != Outcome::kHandedOff) {
      close = Ends(outcome);
      return true;
    }
    if (!again) {
      m_parked.assign(data, size);
      data = m_parked.data();
    }
    // Counts the answers kept for repeat runs; lookups answered on a fiber are counted in
    // m_fiberAsks. With four answers held, a fifth question sends the message to a waiting worker.
    if (asked && m_answers.size() < kMaxEngineAsks) {
      KxCatEngineLoopClient::Answer now;
      if (m_engine->Ask(std::move(question), this, now) == KxCatEngineLoopClient::Asked::kPending) return false;
      // The answer was there at once: keep it and repeat the decision, which now finds it through
      // the scope.
      m_answers.push_back(std::move(now));
      continue;
    }
    // Another outside wait: a waiting worker decides it.
    outcome = KxDALTMessageRoad::HandOverOrServe(
        m_worker, *this, m_waiting, m_parked.data(), m_parked.size(), getAddress(), m_port.load(), m_counted, reply,
        [this] {
          return [ticket = ReplyTicket()](std::string& answer, Outcome served, const std::string&) {
            KxTcpEventServer::Deliver(ticket, std::move(answer), Ends(served));
          };
        });
    if (outcome == Outcome::kHandedOff) {
      setIdle();  // a waiting worker's record times the rest
      return false;
    }
    close = Ends(outcome);
    return true;
  }
}

bool KxDALTTcpConnection::RunOnFiber() {
  KxFiber& fiber = m_slot->fiber;
  const bool start = !fiber.Suspended();
  // The thread's per-decision state is the decision's own while it runs,
  // the loop's again when it stops or ends.
  const KxOutsideWait::State loopWait = start ? KxOutsideWait::Now() : KxOutsideWait::Exchange(m_fiberWait);
  KxCatEngineLoopClient::Scope* const loopScope =
      start ? KxCatEngineLoopClient::CurrentScope() : KxCatEngineLoopClient::ExchangeScope(m_fiberScope);
  bool ended = true;
  try {
    // Cleared at the start only: a resumed decision still needs what it wrote before it stopped.
    if (start) m_fiberReply.clear();
    ended = start ? fiber.Start([this] { DecideOnFiber(); }) : fiber.Resume();
  } catch (...) {
    KxOutsideWait::Exchange(loopWait);
    KxCatEngineLoopClient::ExchangeScope(loopScope);
    m_fibers->Give(m_slot);
    m_slot = nullptr;
    throw;
  }
  m_fiberWait = KxOutsideWait::Exchange(loopWait);
  m_fiberScope = KxCatEngineLoopClient::ExchangeScope(loopScope);
  return ended;
}

void KxDALTTcpConnection::DecideOnFiber() {
  using Outcome = KxDALTMessageRoad::Outcome;
  FiberRun& run = m_fiberRun;
  run.asked = false;
  KxCatEngineLoopClient::Scope scope(&m_answers, this);
  // Uses the slot's own worker, because the loop's m_worker serves other messages while this
  // decision is stopped halfway.
  run.outcome = KxDALTMessageRoad::Serve(m_slot->worker, *this, m_parked.data(), m_parked.size(), m_fiberReply,
                                         KxOutsideWait::Mode::kHandOff, &m_counted);
  run.asked = run.outcome == Outcome::kHandedOff && scope.TakeQuestion(run.question);
}

bool KxDALTTcpConnection::AwaitAnswer(const KxCatEngineLoopClient::Question& question,
                                      std::vector<cKXCategory>& cats) {
  // Also covers a decision that asks again while it unwinds: no new question goes out for a
  // connection being destroyed.
  if (m_ending || m_fiberAsks >= kMaxEngineAsks) return false;
  ++m_fiberAsks;
  KxCatEngineLoopClient::Answer now;
  if (m_engine->Ask(question, this, now) == KxCatEngineLoopClient::Asked::kAnswered) {
    cats.insert(cats.end(), now.cats.begin(), now.cats.end());
    return true;
  }
  // Points into the fiber's suspended stack, so it is valid only until the fiber goes on. Answered
  // fills it before resuming; the destructor resumes without filling it, hence the m_ending test
  // below.
  m_fiberCats = &cats;
  KxFiber::Suspend();  // Answered goes on from here
  m_fiberCats = nullptr;
  if (m_ending) throw KxOutsideWait::HandOff{"categorisation engine"};
  return true;
}

void KxDALTTcpConnection::Answered(KxCatEngineLoopClient::Answer& answer) {
  if (m_fiberCats) {
    // Straight to the decision that waits on its fiber.
    m_fiberCats->insert(m_fiberCats->end(), answer.cats.begin(), answer.cats.end());
    // Cleared before Decide resumes the fiber, so that the answer to a later question asked off
    // the fiber lands in m_answers.
    m_fiberCats = nullptr;
  } else {
    m_answers.push_back(std::move(answer));
  }
  m_reply.clear();
  bool close = false;
  // False means that another question is pending or a waiting worker has taken over; the reply
  // then comes from there.
  if (!Decide(m_parked.data(), m_parked.size(), m_reply, close)) return;
  KxTcpEventServer::DeliverOnLoop(ReplyTicket(), m_reply, close);
}

// Static, and reporting through the shared logger, because worker callbacks call it without a
// connection at hand. kHandedOff does not end the connection, since its reply is still to come.
bool KxDALTTcpConnection::Ends(KxDALTMessageRoad::Outcome outcome) {
  using Outcome = KxDALTMessageRoad::Outcome;
  if (outcome == Outcome::kStreamBroken) {
    Report(TcpSharedLogger(), "KxDALTTcpConnection: streaming toolkit exception (socket closed)", __LINE__);
  }
  return outcome == Outcome::kEnded || outcome == Outcome::kStreamBroken || outcome == Outcome::kBroken;
}

void KxDALTTcpConnection::OnTimeout() { Report(m_logger, "KxDALTTcpConnection: idle connection closed", __LINE__); }

bool KxDALTTcpConnection::ClosesForcibly() const { return KxQRMSvrIniParameters::getPIXConnection(); }

void KxDALTTcpConnection::PrintSelf(std::ostream& stream, PrintSelfLevel level) {
  KxDALTConnection::PrintSelf(stream, level);
}

void KxDALTTcpConnection::HandleInspection(kstr::diag::KxInspector& inspector) {
  std::ostringstream text;
  KxDALTConnection::PrintSelf(text, static_cast<PrintSelfLevel>(3));
  inspector.reportMultiLineValue("DALTConnection", text.str());
}
