#ifndef KX_HTTPSERVER_HTTP_RESOURCE_H
#define KX_HTTPSERVER_HTTP_RESOURCE_H

#include <memory>

#include "http_request.h"
#include "http_response.h"

namespace httpserver {

// One served path. The server keeps a plain pointer to a registered
// resource: it must outlive the server's running (stop the server first).
// The render calls run on the server's threads, several at once.
//
// An exception that leaves any of these calls answers 500. A null answer
// from a render call answers an empty 200.
class http_resource {
 public:
  virtual ~http_resource() = default;

  // Called once the request's headers have arrived, before its body is
  // read. A non-null answer is sent at once and the body is never
  // buffered (the server may close that connection afterwards); null lets
  // the body be collected and the method's render run.
  virtual std::shared_ptr<http_response> render_headers(const http_request&) { return nullptr; }

  // Answers an empty 200.
  virtual std::shared_ptr<http_response> render(const http_request&);
  // Each calls render.
  virtual std::shared_ptr<http_response> render_GET(const http_request& r) { return render(r); }
  virtual std::shared_ptr<http_response> render_POST(const http_request& r) { return render(r); }
  virtual std::shared_ptr<http_response> render_PUT(const http_request& r) { return render(r); }
  virtual std::shared_ptr<http_response> render_HEAD(const http_request& r) { return render(r); }
  virtual std::shared_ptr<http_response> render_DELETE(const http_request& r) { return render(r); }
  virtual std::shared_ptr<http_response> render_TRACE(const http_request& r) { return render(r); }
  virtual std::shared_ptr<http_response> render_OPTIONS(const http_request& r) { return render(r); }
  virtual std::shared_ptr<http_response> render_CONNECT(const http_request& r) { return render(r); }
};

}  // namespace httpserver

#endif
