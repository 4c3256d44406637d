#ifndef KXBROVLESIM_H
#define KXBROVLESIM_H

// The simulated policy server as a whole.
namespace KxBrovleSim {

// Reloads the store from its file and forgets every simulated service's
// calls, callbacks and state (between tests).
void Reset();

}  // namespace KxBrovleSim

#endif
