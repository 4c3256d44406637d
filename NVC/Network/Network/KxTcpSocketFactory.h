#ifndef KXTCPSOCKETFACTORY_H
#define KXTCPSOCKETFACTORY_H

#include <memory>

#include "KxTcpSocket.h"

// Makes the socket each connection accepted by a KxTcpServer lands in; derive
// to accept into another socket kind (TLS). Called on the server thread.
class KxTcpSocketFactory {
 public:
  virtual ~KxTcpSocketFactory();
  // A new, unopened socket; the caller owns it.
  virtual KxTcpSocket* CreateSocket() { return std::make_unique<KxTcpSocket>().release(); }
};

#endif
