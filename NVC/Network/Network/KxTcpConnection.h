#ifndef KXTCPCONNECTION_H
#define KXTCPCONNECTION_H

#include <atomic>
#include <iosfwd>

#include "KxInspectable.h"
#include "KxPrintSelf.h"
#include "KxRunnable.h"

class KxTcpServer;

// Base of the connection objects a KxTcpServer runs on its pool: Run serves
// the connection; Stop, called from another thread when the pool stops, must
// make Run end soon (shut the socket down). The server registers the
// connection and sets its back-pointer before the pool runs it; the
// destructor removes it from that registry.
//
// The server prints every registered connection (PrintSelf at eDetails) from
// other threads: a derived class whose PrintSelf reads its own members calls
// Unregister() first thing in its destructor.
class KxTcpConnection : public KxRunnable, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxTcpConnection() = default;
  ~KxTcpConnection() override;
  KxTcpConnection(const KxTcpConnection&) = delete;
  KxTcpConnection& operator=(const KxTcpConnection&) = delete;

  void Run() override = 0;
  void Stop() override = 0;

  void SetServer(KxTcpServer* server) { m_server = server; }
  KxTcpServer* GetServer() const { return m_server; }

  // Reports PrintSelf(eDetails) under "DALTTcpConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;
  // Writes nothing.
  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;

 protected:
  // Leaves the server's registry (once; later calls do nothing).
  void Unregister();

 private:
  std::atomic<KxTcpServer*> m_server{nullptr};
};

#endif
