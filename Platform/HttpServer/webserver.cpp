/*
 * Runs a libmicrohttpd daemon and passes its requests to registered resources. A connection goes
 * through OnAccept, which asks the caps, and OnConnection, which counts it. Each request enters at
 * OnRequest: Headers builds a Pending, finds the resource and may answer at once; otherwise Answer
 * collects the body in later calls and runs the method's render. OnCompleted frees the Pending.
 * The routes, the daemon's life and the start log each have a lock of their own, because the
 * callbacks run on the daemon's threads while start or stop may hold the life lock.
 */
#include "webserver.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection_caps.h"

namespace httpserver {

namespace webserver_detail {

// Changes ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 text, stay
// as they are.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Whether `path` (lower case) lies at or below `prefix` (lower case) on a
// segment boundary.
bool Below(const std::string& path, const std::string& prefix) {
  // A path shorter than the prefix fails here too, so the index in the next line stays within the
  // string.
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  // The prefix "/api" takes "/api" and "/api/x" but not "/apix". An empty prefix, or one ending in
  // "/", already ends on a boundary.
  return path.size() == prefix.size() || prefix.empty() || prefix.back() == '/' || path[prefix.size()] == '/';
}

struct Route {
  std::string path;  // lower case
  http_resource* resource;
  // True serves `path` and everything below it, false `path` alone.
  bool family;
};

// One request between its headers and its answer.
struct Pending {
  http_request request;
  // Not owned. Headers sets it, and hands the Pending on only when it is not null.
  http_resource* resource = nullptr;
};

using RenderFn = std::shared_ptr<http_response> (http_resource::*)(const http_request&);

// Matches the exact, case-sensitive name and gives null for any other method, which Headers turns
// into a 405. Calling through the member pointer still reaches a resource's override.
RenderFn MethodRender(const std::string& method) {
  static const struct {
    const char* name;
    RenderFn fn;
  } kMethods[] = {
      {"GET", &http_resource::render_GET},         {"POST", &http_resource::render_POST},
      {"PUT", &http_resource::render_PUT},         {"HEAD", &http_resource::render_HEAD},
      {"DELETE", &http_resource::render_DELETE},   {"TRACE", &http_resource::render_TRACE},
      {"OPTIONS", &http_resource::render_OPTIONS}, {"CONNECT", &http_resource::render_CONNECT},
  };
  for (const auto& m : kMethods) {
    if (method == m.name) return m.fn;
  }
  return nullptr;
}

// The client's address as text; "" for one of another family.
std::string AddressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    // A mapped IPv4 client counts as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  }
  return text;
}

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info == nullptr ? std::string() : AddressText(info->client_addr);
}

// Turns an answer into a libmicrohttpd response and queues it. The body is copied because the
// answer may be gone before it has been sent. MHD_NO, returned when the response cannot be made or
// queued, makes libmicrohttpd close the connection.
MHD_Result Queue(MHD_Connection* connection, const http_response& answer, bool close = false) {
  const std::string& body = answer.get_content();
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  // An empty type sends no Content-Type header; QueueEmpty relies on this.
  if (!answer.get_content_type().empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.get_content_type().c_str());
  }
  for (const auto& header : answer.get_headers()) {
    MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
  }
  if (close || answer.get_close()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  int code = answer.get_response_code();
  // A status that does not have three digits, such as 0, goes out as 500.
  if (code < 100 || code > 999) code = 500;
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned int>(code), response);
  // Gives up this function's reference only; a queued response is kept by the connection until it
  // is sent.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result QueueEmpty(MHD_Connection* connection, int code, bool close = false) {
  return Queue(connection, http_response("", code, ""), close);
}

// Runs one render call; nothing it throws reaches libmicrohttpd.
template <class F>
std::shared_ptr<http_response> Guarded(F call, bool& failed) {
  // `failed` tells an exception from a null answer, as both return null: the caller answers 500
  // for the first, while null means an empty 200 after a render and "go on" after render_headers.
  failed = false;
  try {
    return call();
  } catch (...) {
    failed = true;
    return nullptr;
  }
}

// Called once per argument with the query string built so far in `cls`. Arguments a=1 and b
// without a value give "?a=1&b=". MHD_YES asks for the next argument.
MHD_Result AppendArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* query = static_cast<std::string*>(cls);
  query->append(query->empty() ? "?" : "&");
  query->append(key ? key : "").append("=").append(value ? value : "");
  return MHD_YES;
}

// Arguments keep their percent escapes: the resources decode them.
size_t KeepEscapes(void*, MHD_Connection*, char* s) { return std::strlen(s); }

}  // namespace webserver_detail

struct webserver::Impl {
  explicit Impl(const create_webserver& p)
      : params(p),
        caps(p.get_connection_limit(), p.get_per_address_connection_limit(), p.get_refusal_log()) {}

  // A copy that never changes, so the daemon's threads read it without a lock.
  const create_webserver params;
  // Shared by lookups, exclusive for registration; mutable because Find is const.
  mutable std::shared_mutex routesLock;
  std::vector<webserver_detail::Route> routes;

  // Guards `daemon` and is held through start and stop, so that the two never overlap. The
  // callbacks must not take it: stop holds it while waiting for their threads.
  std::mutex lifeLock;
  std::condition_variable stopped;
  MHD_Daemon* daemon = nullptr;
  // Atomic so that is_running need not wait for lifeLock while a stop is under way.
  std::atomic<bool> running{false};
  sockaddr_in bindAddress{};

  std::mutex logLock;
  // What libmicrohttpd reports while `starting` is set; start uses it as the text of its
  // exception. Both are guarded by logLock.
  std::string startLog;
  bool starting = false;

  httpserver::connection_caps caps;

  // The longest matching route wins, whatever the order of registration: with families "/" and
  // "/api", "/api/x" goes to "/api". Two matches of equal length would be the same path, which
  // register_resource refuses. The resource pointer stays good after the lock is released, as
  // routes are only added.
  http_resource* Find(const std::string& path) const {
    const std::string lower = webserver_detail::Lower(path);
    std::shared_lock<std::shared_mutex> lock(routesLock);
    const webserver_detail::Route* best = nullptr;
    for (const webserver_detail::Route& r : routes) {
      const bool hit = r.family ? webserver_detail::Below(lower, r.path) : lower == r.path;
      if (hit && (best == nullptr || r.path.size() > best->path.size())) best = &r;
    }
    return best ? best->resource : nullptr;
  }

  MHD_Result Answer(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                    size_t* uploadSize, void** context) {
    // libmicrohttpd calls this several times for one request: first with a null context, then for
    // each piece of the body, and last with a size of 0.
    if (*context == nullptr) return Headers(connection, url, method, context);
    auto* pending = static_cast<webserver_detail::Pending*>(*context);
    if (*uploadSize != 0) {
      // Setting the size to 0 tells libmicrohttpd that the whole piece was taken; what is left
      // over would be offered again.
      const std::size_t size = *uploadSize;
      *uploadSize = 0;
      // With a limit of 1000 and 900 bytes held, a piece of 100 is still taken and one of 101
      // closes the connection.
      const std::size_t limit = params.get_max_body_size();
      // A body of no declared length that passes the limit: libmicrohttpd
      // takes no answer before the whole body, so the connection closes.
      if (limit != 0 && pending->request.get_content().size() + size > limit) return MHD_NO;
      pending->request.grow_content(upload, size);
      return MHD_YES;
    }
    // Never null here: Headers has already answered 405 for a method without a render call.
    const webserver_detail::RenderFn render = webserver_detail::MethodRender(pending->request.get_method());
    bool failed = false;
    auto answer = webserver_detail::Guarded([&] { return (pending->resource->*render)(pending->request); }, failed);
    if (failed) return webserver_detail::QueueEmpty(connection, 500);
    if (!answer) return webserver_detail::QueueEmpty(connection, 200);
    return webserver_detail::Queue(connection, *answer);
  }

  // Whether the request's declared length passes the body limit.
  bool DeclaresTooMuch(MHD_Connection* connection) const {
    const std::size_t limit = params.get_max_body_size();
    if (limit == 0) return false;
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (length == nullptr) return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a huge length.
    errno = 0;
    const unsigned long long declared = std::strtoull(length, &end, 10);
    // A length too large to read is over any limit; libmicrohttpd refuses
    // one that is not a number.
    return (errno == ERANGE || declared > limit) && end != length;
  }

  // The headers have arrived: answer at once what needs no body.
  MHD_Result Headers(MHD_Connection* connection, const char* url, const char* method, void** context) {
    // Both lengths: the request-smuggling shape, whose body two readers may
    // split differently. Refused, and the connection closed.
    if (MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr &&
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH) != nullptr) {
      return webserver_detail::QueueEmpty(connection, 400, true);
    }
    // Owned here until the end, so each early answer below frees it and leaves the context null.
    auto pending = std::make_unique<webserver_detail::Pending>();
    http_request& request = pending->request;
    std::string path(url ? url : "");
    // KeepEscapes left the path encoded, so it is decoded here, in place: "/a%20b" shrinks from 6
    // to 4 characters, and the resize cuts off the rest.
    path.resize(MHD_http_unescape(path.data()));
    request.set_path(std::move(path));
    request.set_method(method ? method : "");
    std::string query;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &webserver_detail::AppendArgument, &query);
    request.set_querystring(std::move(query));
    request.set_requestor(webserver_detail::ClientAddress(connection));
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(connection, &password);
    // A header may give a user without a password; then neither is set. The strings are copied, as
    // the library's own are freed next, each separately.
    if (user != nullptr && password != nullptr) request.set_credentials(user, password);
    if (user != nullptr) MHD_free(user);
    if (password != nullptr) MHD_free(password);

    pending->resource = Find(request.get_path());
    if (pending->resource == nullptr) return webserver_detail::QueueEmpty(connection, 404);
    bool failed = false;
    auto early = webserver_detail::Guarded([&] { return pending->resource->render_headers(request); }, failed);
    if (failed) return webserver_detail::QueueEmpty(connection, 500);
    if (early) return webserver_detail::Queue(connection, *early);
    // Checked after render_headers, so a resource can still answer a method such as PATCH there.
    if (webserver_detail::MethodRender(request.get_method()) == nullptr) {
      return webserver_detail::QueueEmpty(connection, 405);
    }
    if (DeclaresTooMuch(connection)) return webserver_detail::QueueEmpty(connection, 413);
    *context = pending.release();
    // No answer is queued, so libmicrohttpd goes on to the body and calls Answer with the context
    // just set.
    return MHD_YES;
  }

  void Log(const char* format, va_list args) {
    // A longer message is cut to 511 characters.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::lock_guard<std::mutex> lock(logLock);
    // Messages that come once the start is over are dropped.
    if (!starting) return;
    // Reports are joined on one line, their trailing newlines trimmed: "a\n" and "b\n" become "a;
    // b".
    if (!startLog.empty()) startLog += "; ";
    startLog += line;
    while (!startLog.empty() && (startLog.back() == '\n' || startLog.back() == ' ')) startLog.pop_back();
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char* upload, size_t* uploadSize, void** context) {
    // An exception must not unwind through libmicrohttpd's C code, so each callback that may throw
    // stops it here or in the same way.
    try {
      return static_cast<Impl*>(cls)->Answer(connection, url, method, upload, uploadSize, context);
    } catch (...) {
      // Out of memory while reading the request: drop the connection.
      return MHD_NO;
    }
  }

  static void OnCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    // Frees what Headers released, whether the request was answered or broken off. The context is
    // null when Headers answered by itself, and deleting null does nothing.
    std::unique_ptr<webserver_detail::Pending> done(static_cast<webserver_detail::Pending*>(*context));
    *context = nullptr;
  }

  static void OnLog(void* cls, const char* format, va_list args) { static_cast<Impl*>(cls)->Log(format, args); }

  // Only asks whether the connection fits; OnConnection counts it afterwards. If the address text
  // cannot be built, the connection is refused.
  static MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t) {
    try {
      return static_cast<Impl*>(cls)->caps.admit(webserver_detail::AddressText(address)) ? MHD_YES : MHD_NO;
    } catch (...) {
      return MHD_NO;
    }
  }

  // Counts the connection by its address while it lives; the address text
  // is kept as the connection's socket context.
  static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    Impl& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      try {
        // The text is handed to the socket context only after it has been counted. On an exception
        // the context stays null, and the close below then counts nothing down.
        auto address = std::make_unique<std::string>(webserver_detail::ClientAddress(connection));
        self.caps.opened(*address);
        *socketContext = address.release();
      } catch (...) {
        *socketContext = nullptr;
      }
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      // Takes the text back and frees it. Counting down with the stored text, not a new lookup,
      // hits the same entry that opened() raised.
      std::unique_ptr<std::string> address(static_cast<std::string*>(*socketContext));
      *socketContext = nullptr;
      if (address) self.caps.closed(*address);
    }
  }
};

webserver::webserver(const create_webserver& params) : m_impl(std::make_unique<Impl>(params)) {}

// The daemon's threads use the Impl, so they must have ended before it is destroyed.
webserver::~webserver() { stop(); }

// False for a null resource or a path already taken. Paths compare without case and `family` does
// not count, so "/Api" and "/api" cannot both be registered. It may run while the server does: the
// lock waits for lookups in progress.
bool webserver::register_resource(const std::string& path, http_resource* resource, bool family) {
  if (resource == nullptr) return false;
  const std::string lower = webserver_detail::Lower(path);
  std::unique_lock<std::shared_mutex> lock(m_impl->routesLock);
  for (const webserver_detail::Route& r : m_impl->routes) {
    if (r.path == lower) return false;
  }
  m_impl->routes.push_back(webserver_detail::Route{lower, resource, family});
  return true;
}

// False when the server already runs; throws std::runtime_error when the daemon cannot start. With
// `blocking` it returns only after another thread has called stop.
bool webserver::start(bool blocking) {
  Impl& d = *m_impl;
  std::unique_lock<std::mutex> life(d.lifeLock);
  if (d.daemon != nullptr) return false;
  const create_webserver& p = d.params;

  // epoll: no ceiling on descriptor numbers (select stops at 1,024).
  unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG |
                       (MHD_is_feature_supported(MHD_FEATURE_EPOLL) == MHD_YES ? MHD_USE_EPOLL : MHD_USE_POLL);
  // libmicrohttpd's own limits only back ours up (connection_caps, which
  // logs): their checks come before the acceptance callback, so they stand
  // a little above, by the threads that may accept at once.
  const unsigned slack = static_cast<unsigned>(p.get_max_threads() > 1 ? p.get_max_threads() : 1);
  // The logger first, so that libmicrohttpd reports nothing on stderr.
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&Impl::OnLog), &d},
      {MHD_OPTION_CONNECTION_TIMEOUT, p.get_connection_timeout(), nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), &d},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), nullptr},
      {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(&webserver_detail::KeepEscapes), nullptr},
  };
  // A single thread needs no pool: the internal polling thread does the work.
  if (p.get_max_threads() > 1) options.push_back({MHD_OPTION_THREAD_POOL_SIZE, p.get_max_threads(), nullptr});
  // With 4 threads and a limit of 512 the library is given 516, so the caps refuse, and log,
  // before it does. A limit of 0 passes no option.
  if (p.get_connection_limit() != 0) {
    options.push_back({MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(p.get_connection_limit() + slack), nullptr});
  }
  if (p.get_per_address_connection_limit() != 0) {
    options.push_back(
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(p.get_per_address_connection_limit() + slack), nullptr});
  }
  if (p.get_use_ssl()) {
    flags |= MHD_USE_TLS;
    // libmicrohttpd keeps these pointers: the texts live in `params`.
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(p.get_https_mem_key().c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(p.get_https_mem_cert().c_str())});
  }
  if (!p.get_bind_address().empty()) {
    // With an address given, libmicrohttpd takes the port from it and not from the argument of
    // MHD_start_daemon, so the port is set here in network byte order. The text was checked by
    // bind_address.
    d.bindAddress = sockaddr_in{};
    d.bindAddress.sin_family = AF_INET;
    d.bindAddress.sin_port = htons(p.get_port());
    ::inet_pton(AF_INET, p.get_bind_address().c_str(), &d.bindAddress.sin_addr);
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, &d.bindAddress});
  }
  // Ends the array; the MHD_OPTION_END in the call below ends the argument list.
  options.push_back({MHD_OPTION_END, 0, nullptr});

  {
    // Released again before the daemon starts, because OnLog takes this lock during
    // MHD_start_daemon, on this same thread.
    std::lock_guard<std::mutex> lock(d.logLock);
    d.startLog.clear();
    d.starting = true;
  }
  d.daemon = MHD_start_daemon(flags, p.get_port(), &Impl::OnAccept, &d, &Impl::OnRequest, &d, MHD_OPTION_ARRAY,
                              options.data(), MHD_OPTION_END);
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(d.logLock);
    d.starting = false;
    reason.swap(d.startLog);
  }
  // `daemon` is still null after a failure, so start can be called again.
  if (d.daemon == nullptr) {
    if (reason.empty()) reason = "Failed to start the HTTP server on port " + std::to_string(p.get_port());
    throw std::runtime_error(reason);
  }
  d.running = true;
  // The wait releases lifeLock, which lets stop take it, and the condition guards against spurious
  // wakeups.
  if (blocking) d.stopped.wait(life, [&] { return d.daemon == nullptr; });
  return true;
}

// Does nothing when the server is not running. Must not be called from a render call:
// MHD_stop_daemon waits for the thread that call runs on.
void webserver::stop() {
  Impl& d = *m_impl;
  std::lock_guard<std::mutex> life(d.lifeLock);
  if (d.daemon == nullptr) return;
  d.running = false;
  MHD_stop_daemon(d.daemon);
  // Cleared before the notification, as a blocked start waits for exactly this.
  d.daemon = nullptr;
  d.stopped.notify_all();
}

bool webserver::is_running() const { return m_impl->running.load(); }

}  // namespace httpserver
