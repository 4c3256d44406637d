#ifndef KXUDPBROADCASTSOCKET_H
#define KXUDPBROADCASTSOCKET_H

#include "KxUdpSocket.h"

// A UDP socket that may send to broadcast addresses (SO_BROADCAST on). A
// failure to set the option throws "::setsockopt(SO_BROADCAST) failed " (from
// Reset the descriptor then stays open for the holder to Close; a failed
// construction closes it).
class KxUdpBroadcastSocket : public KxUdpSocket {
 public:
  KxUdpBroadcastSocket(const KxInetAddress& localAddr, const KxInetAddress& remoteAddr)
      : KxUdpSocket(localAddr, remoteAddr, true) {}
};

#endif
