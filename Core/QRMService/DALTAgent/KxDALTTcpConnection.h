#ifndef KXDALTTCPCONNECTION_H
#define KXDALTTCPCONNECTION_H

#include <cstdint>
#include <iosfwd>
#include <memory>

#include "KxBStreamTrace.h"
#include "KxDALTConnection.h"
#include "KxLogger.h"
#include "KxTcpConnection.h"

class KxDALTRequestHandler;
class KxTcpSocket;
class KxTrace;

// One partner's TCP connection: reads each message's length word and hands
// the message to the worker's dispatcher, until the partner closes, a
// request fails, the idle period (DALTTimeout minutes, 0 for none) passes or
// the server stops. Refuses partners that are not on IPv4. Run by one
// worker; Stop may come from another thread.
class KxDALTTcpConnection : public KxDALTConnection, public KxTcpConnection {
 public:
  // Takes the accepted socket over; traces into the trace registered as
  // "DALT" (none when nothing is registered).
  explicit KxDALTTcpConnection(KxTcpSocket* socket);
  ~KxDALTTcpConnection() override;

  void Run() override;
  // Shuts the socket down, which ends a running Run with a failed read.
  void Stop() override;
  // The worker's dispatcher (a KxDALTRequestHandler*).
  void SetLocalData(void* data) override;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // The record's report under "DALTConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests: the length of one DALTTimeout unit (a minute by default).
  static void SetIdleUnitForTest(std::int64_t milliseconds);

 private:
  void Serve();
  void CloseSocket(bool force);

  std::unique_ptr<KxTcpSocket> m_socket;
  KxBStreamTrace m_stream;
  KxDALTRequestHandler* m_handler = nullptr;
  kstr::diag::KxLogger m_logger;
};

#endif
