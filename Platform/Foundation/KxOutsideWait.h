#ifndef KXOUTSIDEWAIT_H
#define KXOUTSIDEWAIT_H

// Whether the calling thread may wait on an outside answer: a name server,
// the directory, the state server, the categorisation engine. Threads that
// serve many partners at once (event loops, datagram receivers) must not:
// one partner's wait would hold all the others. Such a thread serves in
// kHandOff mode, and each place that is about to wait asks Allowed() first:
//   - kWait (every thread by default): true; the caller waits (within its
//     own deadline).
//   - kHandOff: throws HandOff, which carries the request to a thread that
//     may wait. HandOff is no std::exception, so handlers that catch those
//     let it pass; code that catches everything rethrows it first (one
//     that does not answers as if the peer were unavailable).
//   - kRefuse: false; the caller answers as when its peer is unavailable
//     (the threads that may wait are all busy).
// A request handed on is decided again from its start, so what it counted
// before the hand-off would count twice: a site that counts once per request
// (request rates, lookup statistics) asks Counts() first. The handing thread
// reads CountsMade() where it catches HandOff; the thread that decides the
// request again opens its Scope with that many to skip.
// Threading: all state is the calling thread's own.
class KxOutsideWait {
 public:
  enum class Mode { kWait, kHandOff, kRefuse };

  // Thrown by Allowed in kHandOff mode; `what` names the peer (static text).
  struct HandOff {
    const char* what;
  };

  // Sets the calling thread's mode while it lives; restores the previous
  // one when it ends.
  class Scope {
   public:
    // `skipCounts`: the counts an earlier run of the same request made.
    explicit Scope(Mode mode, int skipCounts = 0);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Mode m_previous;
    int m_previousMade;
    int m_previousSkip;
  };

  // See the class comment. `what` names the peer (a static text).
  static bool Allowed(const char* what);
  static Mode Current();
  // Whether a once-per-request count made now counts: false while the
  // Scope's skipped counts last.
  static bool Counts();
  // The counts made (not skipped) since the innermost Scope began.
  static int CountsMade();

  // The calling thread's state, for a thread that runs decisions by turns
  // on stacks of their own (KxFiber): each keeps its own across a switch.
  // Exchange sets `state` and returns the state before.
  struct State {
    Mode mode;
    int made;
    int skip;
  };
  static State Exchange(State state);
  static State Now();
};

#endif
