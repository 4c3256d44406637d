#ifndef KXCATENGINELOOPCLIENT_H
#define KXCATENGINELOOPCLIENT_H

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "KxEventLoop.h"
#include "cKXCategory.h"

class KxCatEngineAgent;
class KxInetAddress;
class KxUrl;

// The categorisation-engine lookups of one event loop, made without waiting,
// so partners of the loop are served while the engine answers another's.
//
// A decision made on the loop inside a Scope that reaches the engine without
// an answer records its question (NoteQuestion) and is handed off
// (KxOutsideWait::HandOff). The loop's server asks it here (Ask) and serves
// its other partners meanwhile; when the answer comes (or the exchange fails
// or times out, which answers no categories) the request is decided again
// inside a Scope holding the answers so far, and the lookup takes its answer
// there (TakeAnswer) instead of asking. What an exchange counts and logs, and
// the engine's down-detection, are the agent's, as for a lookup that waits.
//
// At most `connections` connections to the engine (the engine's address and
// port as the agent gives them at each exchange, the agent's
// CatEngineConnectionTimeout for the connect and again for the rest of the
// exchange in all: a reply not whole by then fails the exchange; replies are
// read as the waiting lookup reads them, KxCatEngineReplyReader and
// KxCatEngineAgent::ReadReply); further questions wait for a free one,
// in order. A question asked, or still waiting, while the agent does not ask
// the engine (KxCatEngineAgent::AsksNow: declared down) is answered at once
// with no categories. A connection stays open between
// exchanges unless its reply was not good; connections made before the agent
// dropped its own (KxCatEngineAgent::Generation) are not used again. A kept
// connection found closed before any of the reply came is no answer: the
// question goes again, once, on a new connection within the same deadline.
//
// Threading: everything but construction and destruction runs on the loop's
// thread (KxEventLoop::Current at the first Ask); construction and
// destruction come while the loop does not run. Answers come on that
// thread, from the loop's events, never from within Ask.
class KxCatEngineLoopClient {
 public:
  struct Question {
    std::string key;      // the URL and address a lookup asks for
    std::string message;  // the lookup as sent
  };
  struct Answer {
    std::string key;
    std::vector<cKXCategory> cats;
  };
  // Who waits for an answer.
  class Waiter {
   public:
    virtual void Answered(Answer& answer) = 0;

   protected:
    ~Waiter() = default;
  };

  explicit KxCatEngineLoopClient(int connections);
  // Drops the questions not yet answered: no Waiter is called.
  ~KxCatEngineLoopClient();
  KxCatEngineLoopClient(const KxCatEngineLoopClient&) = delete;
  KxCatEngineLoopClient& operator=(const KxCatEngineLoopClient&) = delete;

  enum class Asked {
    kPending,   // the answer comes through `waiter`
    kAnswered,  // in `now`: the exchange failed at once (a connect refused)
  };
  // On the loop's thread, outside a Scope's decision.
  Asked Ask(const Question& question, Waiter* waiter, Answer& now);

  // Who can stop a decision at the engine's question and go on with it
  // once the answer is there (a decision on a stack of its own, KxFiber).
  class Suspender {
   public:
    // Asks `question` (its key may be empty: the answer is this
    // decision's alone) and returns true once the answer's categories are
    // appended to `cats`; false when it does not ask (the lookup then hands
    // off as below). May throw KxOutsideWait::HandOff: the decision ends
    // without the answer.
    virtual bool AwaitAnswer(const Question& question, std::vector<cKXCategory>& cats) = 0;

   protected:
    ~Suspender() = default;
  };

  // One decision on a serving thread that asks the engine through a client:
  // while it lives, a lookup in KxOutsideWait's kHandOff mode waits for its
  // answer through `suspender` (not owned; may be null) where it can, else
  // records its question before it hands off; a lookup takes its answer
  // from `answers` (not owned; may be null) when one is there. Scopes nest.
  class Scope {
   public:
    explicit Scope(const std::vector<Answer>* answers, Suspender* suspender = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Moves the question the decision stopped at into `question`; false
    // when it stopped at none.
    bool TakeQuestion(Question& question);

   private:
    friend class KxCatEngineLoopClient;
    const std::vector<Answer>* m_answers;
    Suspender* m_suspender;
    Question m_question;
    bool m_asked = false;
    Scope* m_previous;
  };

  // For KxCatEngineAgent::CatEngineLookup, on any thread (without a Scope
  // they do nothing). TakeAnswer appends the answer for `url` and `address`
  // to `cats` when the Scope holds one. NoteQuestion records the question
  // for them (with a new sequence number of `agent`).
  static bool TakeAnswer(const KxUrl& url, const KxInetAddress& address, std::vector<cKXCategory>& cats);
  static void NoteQuestion(KxCatEngineAgent& agent, const KxUrl& url, const KxInetAddress& address);
  // Waits for the answer through the Scope's Suspender and appends it to
  // `cats`; false (nothing asked) without one, or where the decision may
  // not stop: while the thread holds a lock or handles an exception.
  static bool AwaitAnswer(KxCatEngineAgent& agent, const KxUrl& url, const KxInetAddress& address,
                          std::vector<cKXCategory>& cats);
  // Whether a Scope is open on the calling thread.
  static bool InScope();
  // For a thread that runs decisions by turns: the innermost Scope open on
  // it, and (Exchange) that Scope replaced by `scope`, the one before
  // returned.
  static Scope* CurrentScope();
  static Scope* ExchangeScope(Scope* scope);

  // Tests: the connections open now.
  int OpenConnections() const;

 private:
  class Link;
  class Timer;
  struct Queued {
    Question question;
    Waiter* waiter;
  };

  // Begins `link`'s exchange of `question`; true when it ended at once
  // (the link's answer is then ready).
  bool Start(Link& link, const Question& question, Waiter* waiter);
  // Goes on with the exchange as far as it can without waiting; true when
  // it ended (answer ready, the link free again). `inRound`: a send may be
  // left to the loop's round (KxEventLoop::SendInRound).
  bool Progress(Link& link, bool inRound = true);
  // Takes `length` bytes of the reply; true once it is whole.
  static bool Absorb(Link& link, const char* data, size_t length);
  void OnLinkReceived(Link& link, const char* data, int result);
  void OnLinkSent(Link& link, int result);
  // The exchange failed: with `what` and the error number `error`, or `e`.
  bool Fail(Link& link, const char* what, int error);
  bool Fail(Link& link, const std::exception& e);
  // Whether the link's exchange found its kept link closed before any of
  // the reply came, and has not asked again yet.
  static bool FoundClosed(const Link& link);
  // Asks the link's question again on a new link; true when that ended at
  // once.
  bool AskAgain(Link& link);
  // Connects the link anew to its host and port and goes on with its
  // exchange; true when it ended at once.
  bool Connect(Link& link);
  bool Finish(Link& link, bool ended);
  void OnLinkEvents(Link& link, std::uint32_t events);
  void OnTimer();
  // Hands the answer of `link` on, after starting the questions that
  // waited.
  void Deliver(Link& link);
  // Starts queued questions on free links; answers those that end at once.
  void StartQueued();
  void Close(Link& link);
  void Arm(std::int64_t deadline);
  Link* FreeLink();

  const int m_maxLinks;
  KxEventLoop* m_loop = nullptr;
  std::vector<std::unique_ptr<Link>> m_links;
  std::deque<Queued> m_queue;
  std::unique_ptr<Timer> m_timer;
  std::int64_t m_armed = 0;  // the timer's deadline; 0: not armed
};

#endif
