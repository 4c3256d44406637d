#ifndef KXHTTPMIMEHANDLER_H
#define KXHTTPMIMEHANDLER_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// A special handler of the master block page: answers a blocked file of its
// MIME type (a style sheet) with an empty document of that type.
// Thread-safe.
class KxHttpMimeHandler : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  KxHttpMimeHandler(std::string mimeType, std::string moduleName);
  ~KxHttpMimeHandler() override;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  const std::string m_mimeType;
  std::atomic<std::uint32_t> m_totalRequests{0};
  const std::string m_moduleName;
  kstr::diag::KxLogger m_logger;
};

#endif
