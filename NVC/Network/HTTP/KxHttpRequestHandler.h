#ifndef KXHTTPREQUESTHANDLER_H
#define KXHTTPREQUESTHANDLER_H

class KxBStream;
class KxHttpRequest;

// Answers requests for one path of an HTTP server's request map. One handler
// object serves all concurrent requests for its path, so handleRequest must
// be safe to call from several threads at once.
class KxHttpRequestHandler {
 public:
  KxHttpRequestHandler() = default;
  KxHttpRequestHandler(const KxHttpRequestHandler&) = delete;
  KxHttpRequestHandler& operator=(const KxHttpRequestHandler&) = delete;
  virtual ~KxHttpRequestHandler();

  // Writes the complete reply to `request` on `stream`. Handlers in the map
  // write no Content-Length: the map adds it. Nothing here.
  virtual void handleRequest(KxHttpRequest& request, KxBStream& stream);
};

#endif
