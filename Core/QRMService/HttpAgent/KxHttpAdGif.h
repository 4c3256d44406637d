#ifndef KXHTTPADGIF_H
#define KXHTTPADGIF_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"

// A special handler of the master block page: answers a blocked image or
// advertisement with the block image, read from disk for every request and
// always labelled "image/gif". Thread-safe.
class KxHttpAdGif : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  static const char* s_addGifFilename;  // "../BlockPages/Images/blockImage.gif"

  explicit KxHttpAdGif(std::string moduleName);
  ~KxHttpAdGif() override;

  // The header, then the file's bytes; a missing file leaves the header
  // alone.
  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  void PrintSelf(std::ostream& os, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

 private:
  std::atomic<std::uint32_t> m_totalRequests{0};
  const std::string m_moduleName;
  kstr::diag::KxLogger m_logger;
};

#endif
