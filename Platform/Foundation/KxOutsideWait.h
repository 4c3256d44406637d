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
    explicit Scope(Mode mode);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Mode m_previous;
  };

  // See the class comment. `what` names the peer (a static text).
  static bool Allowed(const char* what);
  static Mode Current();
};

#endif
