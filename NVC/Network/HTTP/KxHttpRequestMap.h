#ifndef KXHTTPREQUESTMAP_H
#define KXHTTPREQUESTMAP_H

#include <map>
#include <string>
#include <vector>

#include "KxCriticalSection.h"
#include "KxDefaultHttpRequestHandler.h"
#include "KxHttpRequestHandler.h"
#include "KxSmartPointer.h"

class KxBStream;
class KxHttpRequest;

// Maps exact request paths (case-sensitive) to handlers; every other path is
// served from the document root by the map's own file handler.
//
// Ownership: the map owns the handlers given to addHandler. A handler is
// deleted when its entry is replaced or removed or the map dies, or, when a
// dispatch still uses it, when that dispatch ends.
//
// Threading: all calls are safe from any thread; the lock is held for the
// table only, never while a handler runs.
class KxHttpRequestMap {
 public:
  typedef std::map<const std::string, KxSmartPointer<KxHttpRequestHandler, DefaultReaper<KxHttpRequestHandler>>>
      handlerMap_t;

  explicit KxHttpRequestMap(const std::string& rootPath);
  KxHttpRequestMap(const KxHttpRequestMap&) = delete;
  KxHttpRequestMap& operator=(const KxHttpRequestMap&) = delete;
  virtual ~KxHttpRequestMap();

  // Takes `handler` over and stores it under `filename`, replacing an entry
  // of that name. A null handler makes an entry that dispatches like none.
  virtual void addHandler(std::string filename, KxHttpRequestHandler* handler);
  // The registered paths in ascending byte order.
  virtual std::vector<std::string> enumerateFilenames();
  // Lent: valid while the entry stays. Null when there is none.
  virtual KxHttpRequestHandler* getHandler(const std::string& filename);
  // True when an entry was erased.
  virtual bool removeHandler(const std::string& filename);

  // Serves one request. A mapped handler's reply is collected in memory and
  // sent with "Content-Length" inserted after its first line (when it has a
  // "\r\n\r\n"; else unchanged). Paths without an entry go to the file
  // handler, which streams directly.
  // Failures: a KxNetworkException prints its text on standard output and
  // ends the request (nothing of a mapped reply is sent); other KxExceptions
  // are dropped; anything else passes to the caller.
  virtual void dispatchRequest(std::string filename, KxHttpRequest& request, KxBStream& stream);

 private:
  handlerMap_t m_handlerMap;
  KxDefaultHttpRequestHandler m_defaultRequestHandler;
  KxCriticalSection m_csection;
};

#endif
