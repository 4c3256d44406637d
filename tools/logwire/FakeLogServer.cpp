/*
 * Plays a scripted log server over a LoopbackServer, which is given FrameEnd to split the incoming
 * bytes and, in reply mode, Respond to answer each piece. Respond also counts records across
 * connections and asks for the close at the chosen one. Reading back is separate: Parsed runs the
 * stored bytes through logwire, and the record lists are gathered from its result.
 */
#include "FakeLogServer.h"

#include <utility>

namespace kxtest {

FakeLogServer::FakeLogServer(std::string reply) : FakeLogServer(Mode::kReply, std::move(reply)) {}

FakeLogServer::FakeLogServer(Mode mode, std::string reply) : m_reply(std::move(reply)) {
  if (mode == Mode::kReply) {
    m_server = std::make_unique<LoopbackServer>(
        [this](std::string_view request, bool& close) { return Respond(request, close); }, &FakeLogServer::FrameEnd);
  } else {
    m_server = std::make_unique<LoopbackServer>(
        mode == Mode::kSilent ? LoopbackServer::Mode::kSilent : LoopbackServer::Mode::kRefuse, &FrameEnd);
  }
}

// Returns the length of the first whole piece, or 0 to wait for more. A partial greeting such as
// "KX L" also waits: its third and fourth bytes read as length 0x204C, 8268, more than is
// buffered.
std::size_t FakeLogServer::FrameEnd(std::string_view buffered) {
  static constexpr std::string_view kGreeting = "KX LOGDATA\r\n";
  if (buffered.substr(0, kGreeting.size()) == kGreeting) return kGreeting.size();
  if (buffered.size() >= 3 && (buffered[0] == '6' || buffered[0] == '8') && buffered.substr(1, 2) == "\r\n") return 3;
  if (buffered.size() < 4) return 0;
  const std::size_t length =
      (static_cast<std::size_t>(static_cast<unsigned char>(buffered[2])) << 8) | static_cast<unsigned char>(buffered[3]);
  if (length < 4) return buffered.size();  // unreadable: dropped, logwire reports it
  return buffered.size() >= length ? length : 0;
}

std::string FakeLogServer::Respond(std::string_view request, bool& close) {
  if (request == "KX LOGDATA\r\n") return m_reply;
  // A record starts with the high byte of its version, 0 for 6 and 8, which the text lines never
  // do.
  if (request.size() >= 4 && request[0] == '\0') {
    // Numbers start at 1, so an m_closeOn of 0 matches none.
    const std::size_t n = ++m_records;
    if (n == m_closeOn.load()) close = true;
  }
  return std::string();
}

std::vector<FakeLogServer::Connection> FakeLogServer::Parsed() const {
  std::vector<Connection> result;
  for (const std::string& bytes : Received()) {
    Connection c;
    // A new reader for each connection, since it remembers the greeting and version. An unfinished
    // last record is left out.
    logwire::StreamReader reader;
    reader.Feed(bytes);
    logwire::StreamReader::Item item;
    while (reader.Next(item)) {
      switch (item.kind) {
        case logwire::StreamReader::Item::kGreeting: c.greeted = true; break;
        case logwire::StreamReader::Item::kVersion: c.version = item.version; break;
        case logwire::StreamReader::Item::kRecord6: c.records6.push_back(item.record6); break;
        case logwire::StreamReader::Item::kRecord8: c.records8.push_back(item.record8); break;
      }
    }
    result.push_back(std::move(c));
  }
  return result;
}

std::vector<logwire::Record6> FakeLogServer::Records6() const {
  std::vector<logwire::Record6> all;
  for (Connection& c : Parsed()) all.insert(all.end(), c.records6.begin(), c.records6.end());
  return all;
}

std::vector<logwire::Record8> FakeLogServer::Records8() const {
  std::vector<logwire::Record8> all;
  for (Connection& c : Parsed()) all.insert(all.end(), c.records8.begin(), c.records8.end());
  return all;
}

}  // namespace kxtest
