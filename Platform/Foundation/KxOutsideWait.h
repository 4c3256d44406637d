#ifndef KXOUTSIDEWAIT_H
#define KXOUTSIDEWAIT_H

#include <array>
#include <cstdint>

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
// (request rates, lookup statistics) asks Counts(site) first. The request's
// runs share one Counted record (the Scope of each run names it), which
// holds per site how many counts were made, so a re-run skips those and
// makes the rest, whichever sites the runs reach.
// Threading: the mode and the record in use are the calling thread's own; a
// Counted record is used by one thread at a time.
class KxOutsideWait {
 public:
  enum class Mode { kWait, kHandOff, kRefuse };

  // Thrown by Allowed in kHandOff mode; `what` names the peer (static text).
  struct HandOff {
    const char* what;
  };

  // Room for this many once-per-request counts in the process.
  static constexpr unsigned kSlots = 96;

  // A once-per-request count's identity: one object (static, made once) at
  // the count, or `width` counts told apart by an index (0 to width - 1).
  // A site beyond kSlots aborts when made (a build fault, seen at once).
  class Site {
   public:
    explicit Site(unsigned width = 1);
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

   private:
    friend class KxOutsideWait;
    unsigned m_first;
    unsigned m_width;
  };

  // What one request counted at each site over its runs so far.
  class Counted {
   public:
    Counted() { Clear(); }
    // For the next request: nothing counted.
    void Clear();
    // Counts made at `site` (and index) so far.
    unsigned Made(const Site& site, unsigned index = 0) const;

   private:
    friend class KxOutsideWait;
    std::array<std::uint16_t, kSlots> m_made;  // over all runs
    std::array<std::uint16_t, kSlots> m_seen;  // in the current run
  };
  // Sets the calling thread's mode while it lives; restores the previous
  // one when it ends.
  class Scope {
   public:
    // `counted`: the request's record, begun by earlier runs of it (null:
    // every count counts).
    explicit Scope(Mode mode, Counted* counted = nullptr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Mode m_previous;
    Counted* m_previousCounted;
  };

  // See the class comment. `what` names the peer (a static text).
  static bool Allowed(const char* what);
  static Mode Current();
  // Whether the once-per-request count at `site` (and index) made now
  // counts: false for as many times in this run as earlier runs made it.
  // An index beyond the site's width always counts.
  static bool Counts(const Site& site, unsigned index = 0);

  // The calling thread's state, for a thread that runs decisions by turns
  // on stacks of their own (KxFiber): each keeps its own across a switch.
  // Exchange sets `state` and returns the state before.
  struct State {
    Mode mode;
    Counted* counted;
  };
  static State Exchange(State state);
  static State Now();
};

#endif
