// logsink --port N [--reply TEXT]: listens on 127.0.0.1:N as a log server,
// answers each greeting with "OK,6 8\r\n" (or TEXT) and prints one line per
// record it reads. Ctrl-C stops it. For manual runs of scripts/run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "LogWire.h"

namespace {

// Set by the handler and read by main's loop; a handler may write a volatile sig_atomic_t, while
// printing and closing sockets are left to main.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Peer {
  logwire::StreamReader reader;
  bool answered = false;
  // Counts up from 1 and is not used again, unlike the descriptor, so printed lines stay tied to
  // one connection.
  int number = 0;
};

// Greeting items match no branch and print nothing.
void Print(int number, const logwire::StreamReader::Item& item) {
  if (item.kind == logwire::StreamReader::Item::kVersion) {
    std::cout << "#" << number << " version " << item.version << std::endl;
  } else if (item.kind == logwire::StreamReader::Item::kRecord6) {
    const logwire::Record6& r = item.record6;
    std::cout << "#" << number << " v6 disposition=" << r.disposition << " category=" << r.category
              << " source=" << r.source.ToString() << " user=\"" << r.userName << "\" protocol=" << r.protocolName
              << " port=" << r.port << " url=" << r.url << " extended=" << r.extended.size() << std::endl;
  } else if (item.kind == logwire::StreamReader::Item::kRecord8) {
    const logwire::Record8& r = item.record8;
    std::cout << "#" << number << " v8 file=" << r.fileName << " user=\"" << r.userPath << "\" url=" << r.fileUrl
              << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string reply = "OK,6 8\r\n";
  // Options are read as pairs of name and value: a last argument without a partner is skipped, as
  // is an unknown name with its value. Without --port the number stays 0 and the check below
  // prints the usage.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--reply") == 0) reply = argv[i + 1];
  }
  if (port <= 0 || port > 65535) {
    std::cerr << "usage: logsink --port N [--reply TEXT]" << std::endl;
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // A client may be gone before its reply is sent; with SIGPIPE ignored, send returns an error
  // instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("logsink: listen");
    return 1;
  }
  std::cout << "logsink: listening on 127.0.0.1:" << port << std::endl;
  std::map<int, std::unique_ptr<Peer>> peers;
  int connections = 0;
  while (!g_stop) {
    // Rebuilt every round: the listener at index 0, the peers after it. A socket accepted in this
    // round is polled from the next one on.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const auto& p : peers) fds.push_back({p.first, POLLIN, 0});
    // The 200 ms limit lets the loop look at g_stop again without traffic; a signal that
    // interrupts poll gives -1 and takes the same way back.
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        auto peer = std::make_unique<Peer>();
        peer->number = ++connections;
        std::cout << "#" << peer->number << " connected" << std::endl;
        peers[fd] = std::move(peer);
      }
    }
    // Walks fds, not the map, so erasing a peer here upsets no iteration.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Peer& peer = *peers[fds[i].fd];
      char buffer[65536];
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      bool close = n <= 0;
      if (!close) {
        peer.reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
        try {
          logwire::StreamReader::Item item;
          // One read may bring several items or a part of one, so this runs until Next wants more
          // bytes; the rest waits in the reader.
          while (peer.reader.Next(item)) {
            if (item.kind == logwire::StreamReader::Item::kGreeting && !peer.answered) {
              peer.answered = true;
              (void)::send(fds[i].fd, reply.data(), reply.size(), 0);
            }
            Print(peer.number, item);
          }
        } catch (const logwire::ParseError& e) {
          std::cout << "#" << peer.number << " unreadable: " << e.what() << std::endl;
          // A reader that has thrown cannot go on, so this connection ends; the other peers carry
          // on.
          close = true;
        }
      }
      if (close) {
        std::cout << "#" << peer.number << " closed" << std::endl;
        ::close(fds[i].fd);
        peers.erase(fds[i].fd);
      }
    }
  }
  for (const auto& p : peers) ::close(p.first);
  ::close(listener);
  return 0;
}
