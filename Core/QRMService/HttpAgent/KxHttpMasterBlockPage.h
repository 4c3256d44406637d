#ifndef KXHTTPMASTERBLOCKPAGE_H
#define KXHTTPMASTERBLOCKPAGE_H

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>

#include "KxBlockMap.h"
#include "KxCriticalSection.h"
#include "KxHttpBlockPageHandler.h"
#include "KxHttpRequestHandler.h"
#include "KxInspectable.h"
#include "KxLogger.h"
#include "KxPrintSelf.h"
#include "KxSmartPointer.h"

// "/cgi-bin/blockpage.cgi": finds the block entry of "kx-session" and
// answers with a special handler (by the block's category, else by the MIME
// type of the blocked or embedded URL), the rendered "master" page (or
// "wml-master" for WML browsers when allowed), or the engine's error page.
//
// Ownership: the page owns the special handlers registered with it (shared
// references; a replaced handler goes once no request holds it).
// Threading: handleRequest runs on many connection threads at once; the maps
// are guarded by m_mapSync, which is not held while a special handler runs.
class KxHttpMasterBlockPage : public KxHttpRequestHandler, public KxPrintSelf, public kstr::diag::KxInspectable {
 public:
  typedef KxSmartPointer<KxHttpRequestHandler, DefaultReaper<KxHttpRequestHandler>> handlerRef_t;
  typedef std::map<std::uint16_t, handlerRef_t> categoryMap_t;
  typedef std::map<std::string, handlerRef_t> mimeTypeMap_t;

  static constexpr int MSG_INVALID_REQUEST = 30;
  static constexpr int MSG_SESSION_TIMEOUT = 31;

  KxHttpMasterBlockPage();
  ~KxHttpMasterBlockPage() override;

  void handleRequest(KxHttpRequest& request, KxBStream& out) override;
  // Take `handler` over as the special handler of the key (null clears it).
  void registerCategoryHandler(unsigned short category, KxHttpRequestHandler* handler);
  void registerMimeTypeHandler(const std::string& mimeType, KxHttpRequestHandler* handler);
  // Runs the special handler of the entry, if any; true when one ran.
  bool checkForSpecialHandler(KxBlockEntry& entry, KxHttpRequest& request, KxBStream& out);
  // The MIME type of the file a URL names (extension of letters and digits
  // before any query, case-sensitive table), or "".
  static void getMimeType(const std::string& url, std::string& mimeType);

  void PrintSelf(std::ostream& stream, PrintSelfLevel level) override;
  void HandleInspection(kstr::diag::KxInspector& inspector) override;

  std::uint32_t TotalRequests() const { return m_totalRequests; }
  std::uint32_t BlockEntryZero() const { return m_blockEntryZero; }
  std::uint32_t BlockEntryTimedOut() const { return m_blockEntryTimedOut; }

 private:
  KxCriticalSection m_mapSync;
  categoryMap_t m_catMap;
  mimeTypeMap_t m_mimeTypeMap;
  KxHttpBlockPageHandler blockPageHandler;  // for the print-self report only
  std::atomic<std::uint32_t> m_totalRequests{0};
  std::atomic<std::uint32_t> m_blockEntryZero{0};
  std::atomic<std::uint32_t> m_blockEntryTimedOut{0};
  kstr::diag::KxLogger m_logger;
};

#endif
