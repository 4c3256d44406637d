#ifndef KSTR_POLICYBROKER_SERVICE_SOCKETWAITS_H
#define KSTR_POLICYBROKER_SERVICE_SOCKETWAITS_H

#include "BasicSocket.h"
#include "StopEvent.h"

namespace kstr {
namespace PolicyBroker {
namespace Service {

// Each blocks without a time-out until the socket is ready (true) or the
// stop event is signalled (false; it wins when both are). They poll, so any
// descriptor number works. SysException "poll" on a failure other than EINTR.
bool WaitForSocketRead(BasicSocket& socket, const SocketWaiter& waiter, const StopEvent& stop);
bool WaitForSocketWrite(BasicSocket& socket, const SocketWaiter& waiter, const StopEvent& stop);
bool WaitForSocketAccept(BasicSocket& socket, const SocketWaiter& waiter, const StopEvent& stop);
// What a wait with a time-out saw.
enum class SocketWait { Ready, Stopped, TimedOut };
// As the waits above, but giving up after `milliseconds` (negative: never).
SocketWait WaitForSocketReadFor(BasicSocket& socket, const StopEvent& stop, int milliseconds);
SocketWait WaitForSocketWriteFor(BasicSocket& socket, const StopEvent& stop, int milliseconds);
// Sleeps up to `milliseconds`; false when the stop event ended the wait.
bool WaitForStopOrTimeout(const StopEvent& stop, int milliseconds);

}  // namespace Service
}  // namespace PolicyBroker
}  // namespace kstr

#endif
