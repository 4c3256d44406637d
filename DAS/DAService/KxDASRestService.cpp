/*
 * Loads the monitor pointer once, so check and call see the same one, and answers 200 whether or
 * not a sync starts.
 */
#include "KxDASRestService.h"

#include "KxDASConfigMonitor.h"
#include "KxDASIniParams.h"
#include "http_response.h"

std::shared_ptr<httpserver::http_response> KxDASRestService::render(const httpserver::http_request&) {
  KxDASConfigMonitor* monitor = m_pDASConfigMonitor.load();
  if (m_tDASIniParams.IsDASEnabledUID() && monitor != nullptr) monitor->StartRestSync();
  return std::make_shared<httpserver::http_response>("Config Updated", 200, "text/plain");
}
