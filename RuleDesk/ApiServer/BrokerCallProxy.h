#ifndef RULEDESK_BROKERCALLPROXY_H
#define RULEDESK_BROKERCALLPROXY_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// For program tests: a TLS proxy on loopback in front of a policy broker.
// It serves TLS with the broker's own key store (so a client that trusts the
// broker trusts it) and forwards each call, over TLS, to the broker. Armed,
// it loses one call of a named method:
// - LoseAnswerOf: the call reaches the broker, which makes it; the answer
//   is dropped and the client's connection closed;
// - LoseCallOf: the call never reaches the broker and the client's
//   connection is closed; from then on, until Release, every call but
//   "Logoff" (and the version check before it) is lost the same way (a
//   broker that cannot be reached, whose logons the client may still end);
// - HoldCallOf: the call is taken and neither answered nor forwarded until
//   LetHeldCallThrough, which makes it reach the broker then (a broker that
//   hangs with the request and makes it when it goes on).
// Thread-safe; the destructor stops it and waits for its threads.
class BrokerCallProxy {
 public:
  BrokerCallProxy(const std::string& keyStore, std::uint16_t brokerPort) : m_brokerPort(brokerPort) {
    // A peer's close must not end the test's process (restored at the end).
    m_oldPipe = signal(SIGPIPE, SIG_IGN);
    m_server = SSL_CTX_new(TLS_server_method());
    m_client = SSL_CTX_new(TLS_client_method());
    if (m_server == nullptr || m_client == nullptr) throw std::runtime_error("no TLS context");
    FILE* file = std::fopen(keyStore.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + keyStore);
    PKCS12* p12 = d2i_PKCS12_fp(file, nullptr);
    std::fclose(file);
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    const bool parsed = p12 != nullptr && PKCS12_parse(p12, "", &key, &cert, nullptr) == 1;
    PKCS12_free(p12);
    const bool used = parsed && SSL_CTX_use_certificate(m_server, cert) == 1 && SSL_CTX_use_PrivateKey(m_server, key) == 1;
    EVP_PKEY_free(key);
    X509_free(cert);
    if (!used) throw std::runtime_error("cannot use the key store " + keyStore);
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listen, 64) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the proxy cannot listen");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
  }
  ~BrokerCallProxy() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_letThrough.notify_all();
    m_acceptor.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (int fd : m_open) shutdown(fd, SHUT_RDWR);
      threads.swap(m_threads);
    }
    for (std::thread& t : threads) t.join();
    close(m_listen);
    SSL_CTX_free(m_server);
    SSL_CTX_free(m_client);
    signal(SIGPIPE, m_oldPipe);
  }
  BrokerCallProxy(const BrokerCallProxy&) = delete;
  BrokerCallProxy& operator=(const BrokerCallProxy&) = delete;

  std::uint16_t Port() const { return m_port; }
  void LoseAnswerOf(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loseAnswer = method;
  }
  void LoseCallOf(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_loseCall = method;
  }
  void HoldCallOf(const std::string& method) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holdCall = method;
  }
  // Whether a call is held now.
  bool Holding() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_held;
  }
  void LetHeldCallThrough() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_let = true;
    }
    m_letThrough.notify_all();
  }
  void Release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holding = false;
  }
  // Calls and answers lost so far.
  int Lost() const { return m_lost.load(); }

 private:
  void Accept() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_open.insert(fd);
      m_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // A connected TLS client of the broker, or -1.
  int ConnectBroker() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_brokerPort);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(fd);
    return fd;
  }

  void Serve(int clientFd) {
    SSL* client = SSL_new(m_server);
    SSL_set_fd(client, clientFd);
    SSL* broker = nullptr;
    int brokerFd = -1;
    std::string fromClient, fromBroker, message;
    if (SSL_accept(client) == 1) {
      brokerFd = ConnectBroker();
      if (brokerFd >= 0) {
        broker = SSL_new(m_client);
        SSL_set_fd(broker, brokerFd);
        if (SSL_connect(broker) != 1) {
          SSL_free(broker);
          broker = nullptr;
        }
      }
    }
    while (broker != nullptr && ReadMessage(client, fromClient, message)) {
      const std::string method = MethodOf(message);
      bool loseCall = false, loseAnswer = false;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_holdCall.empty() && method == m_holdCall) {
          m_holdCall.clear();
          m_held = true;
          m_letThrough.wait(lock, [this] { return m_let || m_stop; });
          m_held = false;
          if (m_stop) break;
        }
        if (!m_loseCall.empty() && method == m_loseCall) {
          m_loseCall.clear();
          m_holding = true;
          loseCall = true;
        } else if (m_holding && method != "Logoff" && method != "GetServerSpecVersion") {
          loseCall = true;
        } else if (!m_loseAnswer.empty() && method == m_loseAnswer) {
          m_loseAnswer.clear();
          loseAnswer = true;
        }
      }
      if (loseCall) {
        ++m_lost;
        break;
      }
      if (!WriteAll(broker, message) || !ReadMessage(broker, fromBroker, message)) break;
      if (loseAnswer) {
        ++m_lost;
        break;
      }
      if (!WriteAll(client, message)) break;
    }
    if (broker != nullptr) SSL_free(broker);
    SSL_free(client);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : {clientFd, brokerFd}) {
      if (fd < 0) continue;
      m_open.erase(fd);
      close(fd);
    }
  }

  static std::string MethodOf(const std::string& request) {
    static const std::string open = "<ns:method>", end = "</ns:method>";
    const std::size_t at = request.find(open);
    if (at == std::string::npos) return std::string();
    const std::size_t stop = request.find(end, at);
    return stop == std::string::npos ? std::string() : request.substr(at + open.size(), stop - at - open.size());
  }

  static bool WriteAll(SSL* ssl, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Until `buffer` holds at least `size` bytes; false at the end or a failure.
  static bool Fill(SSL* ssl, std::string& buffer, std::size_t size) {
    char chunk[16384];
    while (buffer.size() < size) {
      const int n = SSL_read(ssl, chunk, sizeof(chunk));
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // The position after the next CRLF from `from`, reading as needed.
  static bool LineEnd(SSL* ssl, std::string& buffer, std::size_t from, std::size_t& end) {
    for (;;) {
      const std::size_t at = buffer.find("\r\n", from);
      if (at != std::string::npos) {
        end = at + 2;
        return true;
      }
      if (!Fill(ssl, buffer, buffer.size() + 1)) return false;
    }
  }
  // One whole HTTP message (a declared length or chunked) taken from the
  // front of `buffer`, read as needed.
  static bool ReadMessage(SSL* ssl, std::string& buffer, std::string& message) {
    std::size_t head = 0;
    for (;;) {
      head = buffer.find("\r\n\r\n");
      if (head != std::string::npos) break;
      if (!Fill(ssl, buffer, buffer.size() + 1)) return false;
    }
    head += 4;
    std::string lower = buffer.substr(0, head);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t end = head;
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t line = 0;
        if (!LineEnd(ssl, buffer, end, line)) return false;
        const std::size_t size = std::strtoul(buffer.substr(end, line - end).c_str(), nullptr, 16);
        end = line;
        if (size == 0) {
          if (!LineEnd(ssl, buffer, end, end)) return false;  // no trailers
          break;
        }
        if (!Fill(ssl, buffer, end + size + 2)) return false;
        end += size + 2;
      }
    } else if (lower.find("content-length:") != std::string::npos) {
      const std::size_t at = lower.find("content-length:");
      const std::size_t length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      if (!Fill(ssl, buffer, head + length)) return false;
      end = head + length;
    } else if (lower.compare(0, 5, "http/") == 0) {
      // An answer without a length ends with its connection.
      while (Fill(ssl, buffer, buffer.size() + 1)) {
      }
      end = buffer.size();
    }
    message = buffer.substr(0, end);
    buffer.erase(0, end);
    return true;
  }

  std::uint16_t m_brokerPort;
  sighandler_t m_oldPipe = SIG_DFL;
  SSL_CTX* m_server = nullptr;
  SSL_CTX* m_client = nullptr;
  int m_listen = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_lost{0};
  std::mutex m_mutex;
  std::string m_loseAnswer;  // guarded by m_mutex
  std::string m_loseCall;    // guarded by m_mutex
  bool m_holding = false;    // guarded by m_mutex
  std::string m_holdCall;    // guarded by m_mutex
  bool m_held = false;       // guarded by m_mutex
  bool m_let = false;        // guarded by m_mutex
  std::condition_variable m_letThrough;
  std::set<int> m_open;      // guarded by m_mutex: sockets of live connections
  std::vector<std::thread> m_threads;  // guarded by m_mutex
  std::thread m_acceptor;
};

#endif
