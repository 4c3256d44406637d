#ifndef KXDASRESTSERVICE_H
#define KXDASRESTSERVICE_H

#include <atomic>
#include <memory>

#include "http_resource.h"

class KxDASConfigMonitor;
class KxDASIniParams;

// The REST trigger "/api/das/v1.0/sync": every method asks the
// configuration monitor (UID mode) for a re-read of das.ini and an update,
// and answers 200 "Config Updated" at once, also when the monitor later
// declines. Nothing of the request is read. render runs on the HTTP
// server's threads; the monitor must outlive the server's running.
class KxDASRestService : public httpserver::http_resource {
 public:
  explicit KxDASRestService(const KxDASIniParams& params) : m_tDASIniParams(params) {}

  void SetConfigMonitor(KxDASConfigMonitor* monitor) { m_pDASConfigMonitor = monitor; }
  std::shared_ptr<httpserver::http_response> render(const httpserver::http_request& request) override;

 private:
  const KxDASIniParams& m_tDASIniParams;
  std::atomic<KxDASConfigMonitor*> m_pDASConfigMonitor{nullptr};
};

#endif
