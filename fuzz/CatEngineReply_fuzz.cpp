// The engine client reading the engine's replies. Whatever they hold, each
// lookup returns normally and gets exactly the categories of its own whole
// reply, or none: never a reply cut short, nor another lookup's.
//
// First the whole input is one reply, after which the engine closes the
// connection, read twice: by a lookup that waits, and by an event loop's
// client that does not. Then the input is cut into the replies to several
// lookups in a row on a link the engine keeps open, read by both alike: a
// byte 0x1e ends a reply; a byte 0x1f ends one whose bytes after its third
// line feed (its closing empty line) come late, at the start of the next
// reply's bytes. A reply too short to have its lines without waiting for
// more is the last, and the engine closes after it.
//
// The engine writes the number of the request it answers for each line
// "#" of a reply; a line of digits alone gets an "x" before them, so that
// no reply carries a lookup's number but where the input says so.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "FakeClock.h"
#include "FuzzSupport.h"
#include "KxCatEngineAgent.h"
#include "KxCatEngineLoopClient.h"
#include "KxCatEngineReplyReader.h"
#include "KxCatEngineTestSupport.h"
#include "KxCategoryAgent.h"
#include "KxQRMSvrIniParameters.h"
#include "KxUrl.h"
#include "LoopbackServer.h"

namespace {

// Each line "#" of `reply` made `number`; a line of digits alone gets an
// "x" before them.
std::string Numbered(std::string reply, const std::string& number) {
  std::string out;
  out.reserve(reply.size() + 16);
  std::size_t begin = 0;
  while (begin <= reply.size()) {
    std::size_t end = reply.find('\n', begin);
    const bool last = end == std::string::npos;
    if (last) end = reply.size();
    std::size_t text = end;
    if (!last && text > begin && reply[text - 1] == '\r') --text;
    const std::string_view line(reply.data() + begin, text - begin);
    if (line == "#") {
      out += number;
    } else {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string_view::npos) out += 'x';
      out += line;
    }
    out.append(reply, text, end - text);  // the CR, if any
    if (last) break;
    out += '\n';
    begin = end + 1;
  }
  return out;
}

// The engine's replies, one for each request in order; once they are used
// up a request has its connection closed. It keeps the number of each
// request it answered and the bytes it sent.
class ScriptedEngine {
 public:
  struct Sent {
    std::string number;
    std::string bytes;
  };
  void Set(std::vector<kxtest::LoopbackServer::Reply> replies) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_replies.assign(replies.begin(), replies.end());
  }
  std::string Answer(std::string_view request, bool& close) {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::string number(request.substr(0, request.find("\r\n")));
    if (m_replies.empty()) {
      close = true;
      m_sent.push_back({number, std::string()});
      return std::string();
    }
    kxtest::LoopbackServer::Reply reply = std::move(m_replies.front());
    m_replies.pop_front();
    close = reply.close;
    m_sent.push_back({number, Numbered(std::move(reply.bytes), number)});
    return m_sent.back().bytes;
  }
  std::size_t Answered() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sent.size();
  }
  Sent Last() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_sent.back();
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_sent.clear();
  }

 private:
  std::mutex m_lock;
  std::deque<kxtest::LoopbackServer::Reply> m_replies;
  std::vector<Sent> m_sent;
};

// Makes any category the engine names.
class AnyCategory : public KxCategoryAgent {
 public:
  cKXCategory createCategory(KX_CATEGORY_NUMBER number, std::uint16_t reason) override {
    cKXCategory c(number, 0, nullptr, 0, 65535);
    c.setReason(reason);
    return c;
  }
};

using Found = std::vector<std::pair<int, int>>;

Found NumbersAndReasons(const std::vector<cKXCategory>& cats) {
  Found out;
  for (const cKXCategory& c : cats) out.emplace_back(c.getNumber(), c.getReason());
  return out;
}

struct Engine {
  Engine() {
    KxCategoryAgent::Slot() = &categories;
    peer.KeepReceived(false);
    KxQRMSvrIniParameters::setRuleDeskPort(peer.port());
    KxQRMSvrIniParameters::setCatEngineConnectionTimeout(500);
    agent.init();
  }
  ~Engine() {
    if (KxCategoryAgent::Slot() == &categories) KxCategoryAgent::Slot() = nullptr;
  }
  AnyCategory categories;
  kxtest::FakeClock clock{1700000000};
  kxenginetest::RuleDeskServers servers;
  ScriptedEngine script;
  kxtest::LoopbackServer peer{[this](std::string_view request, bool& close) { return script.Answer(request, close); },
                              kxtest::LoopbackServer::LineRequestEnd};
  KxCatEngineAgent agent;
  kxenginetest::TestEventLoop loop;
  KxCatEngineLoopClient client{1};
};

constexpr std::size_t kMostReplies = 8;

// Where a reply's three lines end in `bytes` when a closing line of the
// reply before is dropped from its start (the loop's client drops it, the
// lookup that waits does not, so both have them there); npos when they are
// not all there, and a reader would wait for more.
std::size_t EndOfItsLines(const std::string& bytes) {
  std::size_t end = bytes.compare(0, 2, "\r\n") == 0 ? 2 : bytes.compare(0, 1, "\n") == 0 ? 1 : 0;
  for (int line = 0; line < 3; ++line) {
    end = bytes.find('\n', end);
    if (end == std::string::npos) return end;
    ++end;
  }
  return end;
}

// The replies of the kept link, as the engine sends them.
std::vector<kxtest::LoopbackServer::Reply> KeptLinkReplies(const std::uint8_t* data, std::size_t size) {
  std::vector<kxtest::LoopbackServer::Reply> replies;
  std::string late;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= size && replies.size() < kMostReplies; ++i) {
    if (i < size && data[i] != 0x1e && data[i] != 0x1f) continue;
    kxtest::LoopbackServer::Reply reply;
    reply.bytes = late + std::string(reinterpret_cast<const char*>(data) + begin, i - begin);
    late.clear();
    begin = i + 1;
    const std::size_t end = EndOfItsLines(reply.bytes);
    const bool last = i == size || replies.size() + 1 == kMostReplies || end == std::string::npos;
    if (!last && data[i] == 0x1f) {
      late = reply.bytes.substr(end);
      reply.bytes.erase(end);
    }
    reply.close = last;
    replies.push_back(std::move(reply));
    if (last) break;
  }
  return replies;
}

// `text` split at `separator`, as the client splits a reply's line: two
// separators in a row give an empty piece, so does a trailing one; nothing
// gives no piece; each piece ends at its first NUL.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find(separator, begin);
    std::string piece = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    piece.resize(std::min(piece.size(), piece.find('\0')));
    pieces.push_back(std::move(piece));
    if (end == std::string::npos) return pieces;
    begin = end + 1;
  }
}

// Digits alone, at most `most`.
bool Digits(const std::string& text, std::uint64_t most, std::uint64_t& value) {
  if (text.empty() || text.size() > 20) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > most) return false;
  }
  return true;
}

// The categories a reply sent to the question numbered `number` gives, read
// here on their own rather than with the client's reader: its three lines
// (after the closing empty line of the reply before, on a kept link) within
// the bound, its number the question's in digits alone, "LKUP", and the
// category groups up to the first that cannot be read; none when any of the
// lines is wrong.
Found OwnReading(const std::string& bytes, const std::string& number) {
  std::size_t at = bytes.compare(0, 2, "\r\n") == 0 ? 2 : bytes.compare(0, 1, "\n") == 0 ? 1 : 0;
  const std::size_t first = at;
  std::string lines[3];
  for (std::string& line : lines) {
    const std::size_t feed = bytes.find('\n', at);
    if (feed == std::string::npos) return {};
    line = bytes.substr(at, feed - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = feed + 1;
  }
  if (at - first > KxCatEngineReplyReader::kMaxReplyBytes) return {};
  std::uint64_t asked = 0, told = 0;
  if (!Digits(number, 0xFFFFFFFFu, asked) || !Digits(lines[0], 0xFFFFFFFFu, told) || told != asked) return {};
  if (lines[1] != "LKUP" || lines[2].compare(0, 8, "category") != 0) return {};
  Found found;
  for (const std::string& group : Split(lines[2], ';')) {
    const std::vector<std::string> fields = Split(group, ',');
    if (fields.size() != 4) return found;
    std::uint64_t values[3];
    const char* const keys[] = {"category", "reason", "pri"};
    for (int k = 0; k < 3; ++k) {
      const std::vector<std::string> parts = Split(fields[k], '=');
      if (parts.size() != 2 || !Digits(parts[1], 0xFFFF, values[k]) || parts[0].rfind(keys[k], 0) != 0) return found;
    }
    if (values[0] == KxCategoryAgent::s_uncategorizedCatNumber) continue;
    found.emplace_back(static_cast<int>(values[0]), static_cast<int>(values[1]));
  }
  return found;
}

// What a lookup got is the categories of the reply the engine sent for its
// question, read whole on its own, or nothing.
void CheckOwn(Engine& engine, std::size_t answeredBefore, const std::vector<cKXCategory>& got) {
  const Found found = NumbersAndReasons(got);
  if (found.empty()) return;
  kxfuzz::Check(engine.script.Answered() > answeredBefore, "categories for a question the engine never answered");
  const ScriptedEngine::Sent sent = engine.script.Last();
  kxfuzz::Check(found == OwnReading(sent.bytes, sent.number), "a lookup got categories other than its own reply's");
}

void LookupAndCheck(Engine& engine) {
  const std::size_t before = engine.script.Answered();
  std::vector<cKXCategory> cats;
  engine.agent.CatEngineLookup(KxUrl("http://a.test/"), KxInetAddress(), cats);
  CheckOwn(engine, before, cats);
}

void AskAndCheck(Engine& engine, kxenginetest::AnswerList& answer) {
  const std::size_t before = engine.script.Answered();
  KxCatEngineLoopClient::Question question;
  {
    KxCatEngineLoopClient::Scope scope(nullptr);
    KxCatEngineLoopClient::NoteQuestion(engine.agent, KxUrl("http://a.test/"), KxInetAddress());
    scope.TakeQuestion(question);
  }
  answer.answers.clear();
  KxCatEngineLoopClient::Answer now;
  if (engine.client.Ask(std::move(question), &answer, now) == KxCatEngineLoopClient::Asked::kAnswered) {
    answer.Answered(now);
  }
  kxfuzz::Check(engine.loop.RunUntil([&] { return !answer.answers.empty(); }), "the loop's lookup was never answered");
  CheckOwn(engine, before, answer.answers[0].cats);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The fakes keep every call and connection they saw; across many inputs
  // those lists alone would pass the allocation budget, so the whole set-up
  // starts afresh now and then.
  static std::unique_ptr<Engine> engine;
  static unsigned inputs = 0;
  if (inputs++ % 512 == 0) {
    engine.reset();
    engine = std::make_unique<Engine>();
  }
  const std::string whole(reinterpret_cast<const char*>(data), size);
  // A reply that counted as a failure may have declared the engine down:
  // step past the retry wait so that every input is read.
  engine->clock.Advance(KxTimePeriod(0, 0, 0, 11));
  // The peer closes after each reply: empty the pool so the lookup connects anew.
  engine->servers.StopAndStart();
  engine->script.Forget();
  engine->script.Set({{whole, true}});
  LookupAndCheck(*engine);

  // The loop's client asks the published agent.
  engine->agent.setYourself();
  engine->clock.Advance(KxTimePeriod(0, 0, 0, 11));
  engine->servers.StopAndStart();
  engine->script.Set({{whole, true}});
  kxenginetest::AnswerList answer;
  AskAndCheck(*engine, answer);

  // Several replies on a kept link: lookups that wait, then the loop's.
  const std::vector<kxtest::LoopbackServer::Reply> replies = KeptLinkReplies(data, size);
  engine->servers.StopAndStart();
  engine->script.Set(replies);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    engine->clock.Advance(KxTimePeriod(0, 0, 0, 11));
    LookupAndCheck(*engine);
  }
  engine->servers.StopAndStart();
  engine->script.Set(replies);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    engine->clock.Advance(KxTimePeriod(0, 0, 0, 11));
    AskAndCheck(*engine, answer);
  }
  engine->agent.shutdown();
  return 0;
}
