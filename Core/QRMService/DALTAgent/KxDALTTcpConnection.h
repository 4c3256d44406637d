#ifndef KXDALTTCPCONNECTION_H
#define KXDALTTCPCONNECTION_H

#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxDALTConnection.h"
#include "KxLogger.h"
#include "KxTcpEventConnection.h"

class KxDALTWorker;

// One partner's TCP connection on an event loop of the integration server:
// frames each message by its length word and hands it, once whole, to the
// loop's worker, appending the reply. The connection ends after a request
// fails (the reply written so far still goes out) and is force-closed when
// no message completes within DALTTimeout minutes of the last one or of its
// own first byte (0: never). Refuses partners that are not on IPv4. Served
// by its loop's thread only; PrintSelf reads the record's atomics from any
// thread.
class KxDALTTcpConnection : public KxDALTConnection, public KxTcpEventConnection {
 public:
  // `worker` (the loop's, not owned) serves every message; `peer` is the
  // partner.
  KxDALTTcpConnection(KxDALTWorker& worker, const KxInetAddress& peer);
  ~KxDALTTcpConnection() override;

  size_t Serve(const char* data, size_t size, std::string& reply, bool& close) override;
  // "KxDALTTcpConnection: idle connection closed".
  void OnTimeout() override;
  std::int64_t IdleTimeoutMs() const override { return m_idleMs; }
  // PIXConnection.
  bool ClosesForcibly() const override;

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  // The record's report under "DALTConnection".
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  // Tests: the length of one DALTTimeout unit (a minute by default).
  static void SetIdleUnitForTest(std::int64_t milliseconds);

 private:
  KxDALTWorker& m_worker;
  std::int64_t m_idleMs;
  kstr::diag::KxLogger m_logger;
};

#endif
