#ifndef KXHTTPAGENTSOCKETFACTORY_H
#define KXHTTPAGENTSOCKETFACTORY_H

#include "KxTcpSocketFactory.h"

// The accepted sockets of the block-page port: TLS when the published
// block-page server serves block pages over TLS, else plain TCP; both with
// "BlockMsgServerTimeout" as connect, read and write time-out.
class KxHttpAgentSocketFactory : public KxTcpSocketFactory {
 public:
  KxTcpSocket* CreateSocket() override;
};

#endif
