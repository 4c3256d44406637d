#ifndef KX_HTTPSERVER_WEBSERVER_H
#define KX_HTTPSERVER_WEBSERVER_H

#include <memory>
#include <string>

#include "create_webserver.h"
#include "http_resource.h"

namespace httpserver {

// An HTTP(S) server over libmicrohttpd with its own polling threads.
//
// Routing: a request goes to the resource of the longest registered path
// that equals its path, or, for a family registration, that its path begins
// with on a segment boundary; paths compare without regard to ASCII case.
// Other requests get an empty 404. Every request to a resource goes to its
// render_headers first, whatever the method; methods other than GET, POST,
// PUT, HEAD, DELETE, TRACE, OPTIONS and CONNECT that it lets through get an
// empty 405, declared bodies over the size limit an empty 413 (see
// create_webserver::max_body_size). No authentication challenge is ever sent.
//
// Threads: register_resource, start, stop and is_running may be called from
// any thread; the resources' render calls run on the server's threads.
// Resources are not owned and must outlive the running server.
class webserver {
 public:
  explicit webserver(const create_webserver& params);
  // Stops the server.
  ~webserver();
  webserver(const webserver&) = delete;
  webserver& operator=(const webserver&) = delete;

  // False, and nothing changes, when the path (in any letter case) is
  // registered already or `resource` is null.
  bool register_resource(const std::string& path, http_resource* resource, bool family = false);
  // Starts listening. std::runtime_error with libmicrohttpd's reason when the
  // server cannot start (a port that cannot be bound, a bad key). False when
  // it runs already. With `blocking` returns only after stop().
  bool start(bool blocking = false);
  // Closes the listener and waits for the requests in progress; harmless
  // when not running.
  void stop();
  bool is_running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace httpserver

#endif
