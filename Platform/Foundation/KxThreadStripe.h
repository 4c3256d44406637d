#ifndef KXTHREADSTRIPE_H
#define KXTHREADSTRIPE_H

// A number of the calling thread, for spreading threads over the per-thread
// copies (stripes, shards) of state that every request writes: counters,
// statistics. Threads get 0, 1, 2, ... in the order they first ask, so the
// first n threads to ask take n different copies of any `% n` spread.
// Thread-safe; after a thread's first call it is a thread-local read.
class KxThreadStripe {
 public:
  static unsigned Index();
};

#endif
