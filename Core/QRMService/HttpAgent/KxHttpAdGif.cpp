/*
 * Writes the block image to the client as a complete HTTP reply and counts the requests for the
 * inspection and self-print reports. Several instances can share the one inspection name, so each
 * adds and removes itself by its own pointer.
 */
#include "KxHttpAdGif.h"

#include <fstream>
#include <ostream>
#include <utility>

#include "KxBStream.h"
#include "KxDiagManager.h"
#include "KxHttpAgent.h"
#include "KxHttpRequest.h"
#include "KxInspector.h"

const char* KxHttpAdGif::s_addGifFilename = "../BlockPages/Images/blockImage.gif";

namespace KxHttpAdGifFile {
const char* const kInspectName = "FilteringService.BlockPages.HttpAdGif";
}

KxHttpAdGif::KxHttpAdGif(std::string moduleName)
    : m_moduleName(std::move(moduleName)), m_logger("FilteringService.BlockPages") {
  kstr::diag::KxDiagManager::AddInspectable(KxHttpAdGifFile::kInspectName, this);
}

KxHttpAdGif::~KxHttpAdGif() { kstr::diag::KxDiagManager::RemoveInspectable(KxHttpAdGifFile::kInspectName, this); }

void KxHttpAdGif::handleRequest(KxHttpRequest& request, KxBStream& out) {
  ++m_totalRequests;
  KxHttpAgent::Trace(m_moduleName.c_str(), "Entry", __FILE__, __LINE__);
  request.trace(m_moduleName);
  // No length is announced; under HTTP/1.0 the client takes the closing of the connection as the
  // end of the image.
  out << "HTTP/1.0 200 OK\r\nContent-Type: image/gif\r\n\r\n";
  std::ifstream file(s_addGifFilename, std::ios::in | std::ios::binary);
  char buffer[256];
  // The last, short read sets the stream's fail state but still delivers bytes, so gcount decides
  // what is written: a 600-byte file goes out as 256, 256 and 88.
  while (file) {
    file.read(buffer, sizeof buffer);
    const std::streamsize n = file.gcount();
    if (n < 1) break;
    out.Write(buffer, static_cast<size_t>(n));
  }
  out.Flush();
  KxHttpAgent::Trace(m_moduleName.c_str(), "Exit", __FILE__, __LINE__);
}

void KxHttpAdGif::PrintSelf(std::ostream& os, PrintSelfLevel level) {
  os << m_moduleName << "\r\n";
  if (level >= eGeneral && level <= eDetails) os << "  total requests: " << m_totalRequests << "\r\n\r\n";
}

void KxHttpAdGif::HandleInspection(kstr::diag::KxInspector& inspector) {
  inspector.report("m_totalRequests", std::to_string(m_totalRequests));
}
