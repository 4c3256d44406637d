#include "KxCatEngineLoopClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <utility>

#include "KxCatEngineAgent.h"
#include "KxCatEngineReplyReader.h"
#include "KxInetAddress.h"
#include "KxNetworkException.h"
#include "KxQRMSvrIniParameters.h"
#include "KxStripedRWMutex.h"
#include "KxThreadScratch.h"
#include "KxUrl.h"

// Named, not anonymous: the library may compile in batches of files.
namespace kxcatengineloopclient {

thread_local KxCatEngineLoopClient::Scope* t_scope = nullptr;

constexpr size_t kReadChunk = 4096;

std::int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::string KeyOf(const KxUrl& url, const KxInetAddress& address) {
  std::string key = url.getUnescapedUrl();
  key += '\n';
  key += address.ToString();
  return key;
}

}  // namespace kxcatengineloopclient

// One connection to the engine and the exchange it carries.
class KxCatEngineLoopClient::Link final : public KxEventLoop::Watcher {
 public:
  explicit Link(KxCatEngineLoopClient& client) : m_client(client) {}
  void OnEvents(std::uint32_t events) override { m_client.OnLinkEvents(*this, events); }
  void OnReceived(const char* data, int result) override { m_client.OnLinkReceived(*this, data, result); }
  void OnSent(int result) override { m_client.OnLinkSent(*this, result); }

  enum State { kClosed, kIdle, kConnecting, kSending, kReading };
  State state = kClosed;
  int fd = -1;
  std::uint64_t generation = 0;
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t watched = 0;  // the events the loop waits for
  // A recv or send the loop makes for it in its round (RecvInRound,
  // SendInRound): the descriptor stays open until it is reported.
  bool inRound = false;
  std::int64_t timeoutNs = 0;
  std::int64_t deadline = 0;  // 0: none
  KxCatEngineAgent::Exchange exchange;  // NoteExchange's
  // The question goes again on a new link: the kept one was found closed.
  bool askedAgain = false;
  Question question;
  Waiter* waiter = nullptr;
  size_t sent = 0;
  KxCatEngineReplyReader reply;
  // The last reply's closing empty line has not come yet: it is dropped
  // when it comes first in the next reply's bytes.
  bool blankDue = false;
  Answer answer;

 private:
  KxCatEngineLoopClient& m_client;
};

class KxCatEngineLoopClient::Timer final : public KxEventLoop::Watcher {
 public:
  explicit Timer(KxCatEngineLoopClient& client)
      : m_client(client), fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
  ~Timer() {
    if (fd >= 0) ::close(fd);
  }
  void OnEvents(std::uint32_t) override {
    std::uint64_t expirations;
    [[maybe_unused]] const ssize_t n = ::read(fd, &expirations, sizeof expirations);
    m_client.OnTimer();
  }

 private:
  KxCatEngineLoopClient& m_client;

 public:
  const int fd;
  bool watched = false;
};

KxCatEngineLoopClient::KxCatEngineLoopClient(int connections)
    : m_maxLinks(std::max(1, connections)), m_timer(std::make_unique<Timer>(*this)) {}

KxCatEngineLoopClient::~KxCatEngineLoopClient() {
  for (auto& link : m_links) {
    if (link->fd >= 0) ::close(link->fd);
  }
}

int KxCatEngineLoopClient::OpenConnections() const {
  return static_cast<int>(std::count_if(m_links.begin(), m_links.end(), [](const auto& l) { return l->fd >= 0; }));
}

KxCatEngineLoopClient::Asked KxCatEngineLoopClient::Ask(const Question& question, Waiter* waiter, Answer& now) {
  if (!m_loop) m_loop = KxEventLoop::Current();
  const KxCatEngineAgent* agent = KxCatEngineAgent::itself();
  // Decided once: a second look could find the retry wait ended and queue
  // the question with no exchange begun to start it.
  const bool asks = m_loop && agent && agent->AsksNow();
  Link* link = asks ? FreeLink() : nullptr;
  if (asks && !link) {
    m_queue.push_back(Queued{question, waiter});
    return Asked::kPending;
  }
  if (!link) {
    // No loop to wait on, the agent is gone or the engine is declared down:
    // no categories.
    now.key = question.key;
    now.cats.clear();
    return Asked::kAnswered;
  }
  if (!Start(*link, question, waiter)) return Asked::kPending;
  link->waiter = nullptr;
  now = std::move(link->answer);
  link->answer = Answer();
  return Asked::kAnswered;
}

KxCatEngineLoopClient::Link* KxCatEngineLoopClient::FreeLink() {
  Link* closed = nullptr;
  for (auto& link : m_links) {
    if (link->state == Link::kIdle) return link.get();
    if (link->state == Link::kClosed && !closed) closed = link.get();
  }
  if (closed) return closed;
  if (static_cast<int>(m_links.size()) >= m_maxLinks) return nullptr;
  m_links.push_back(std::make_unique<Link>(*this));
  return m_links.back().get();
}

bool KxCatEngineLoopClient::Start(Link& link, const Question& question, Waiter* waiter) {
  KxCatEngineAgent& agent = *KxCatEngineAgent::itself();
  link.exchange = agent.NoteExchange();
  const std::string host = agent.GetAddress();
  const std::uint16_t port = agent.GetPort();
  const std::uint64_t generation = agent.Generation();
  if (link.state == Link::kIdle && (link.generation != generation || link.host != host || link.port != port)) {
    Close(link);
  }
  // Copied into the link's own texts: their storage serves every exchange.
  link.question.key.assign(question.key);
  link.question.message.assign(question.message);
  link.waiter = waiter;
  link.sent = 0;
  link.askedAgain = false;
  link.reply.Begin(KxCatEngineReplyReader::SequenceOf(link.question.message), link.state == Link::kIdle && link.blankDue,
                   link.state == Link::kIdle);
  link.answer.cats.clear();
  link.timeoutNs = std::int64_t{KxCatEngineAgent::ConnectionTimeoutMs()} * 1000000;
  link.deadline = link.timeoutNs > 0 ? kxcatengineloopclient::MonotonicNs() + link.timeoutNs : 0;
  if (link.state == Link::kIdle) {
    link.state = Link::kSending;
    return Progress(link);
  }
  link.host = host;
  link.port = port;
  link.generation = generation;
  return Connect(link);
}

bool KxCatEngineLoopClient::Connect(Link& link) {
  sockaddr_in target{};
  try {
    KxInetAddress(link.host, link.port, false).GetAddr(target);
  } catch (const std::exception& e) {
    return Fail(link, e);
  }
  link.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (link.fd < 0) return Fail(link, "Connect failed: ", errno);
  const int one = 1;
  ::setsockopt(link.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(link.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(link, "Connect failed: ", errno);
    link.state = Link::kConnecting;
  } else {
    link.state = Link::kSending;
  }
  return Progress(link);
}

bool KxCatEngineLoopClient::Progress(Link& link, bool inRound) {
  if (link.state == Link::kConnecting) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(link.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return Fail(link, "Connect failed: ", error);
    link.state = Link::kSending;
    // The connect aside, the exchange gets the time-out in all (a question
    // asked again keeps its first deadline).
    if (link.timeoutNs > 0 && !link.askedAgain) link.deadline = kxcatengineloopclient::MonotonicNs() + link.timeoutNs;
  }
  if (link.state == Link::kSending) {
    const std::string& message = link.question.message;
    // With the loop's own sends where it makes them in rounds.
    if (inRound && link.sent < message.size() &&
        m_loop->SendInRound(link.fd, message.data() + link.sent, message.size() - link.sent, &link)) {
      link.inRound = true;
      return false;
    }
    while (link.sent < message.size()) {
      const ssize_t n = ::send(link.fd, message.data() + link.sent, message.size() - link.sent, MSG_NOSIGNAL);
      if (n > 0) {
        link.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) break;
      return Fail(link, "Send failed: ", n < 0 ? errno : EPIPE);
    }
    if (link.sent == message.size()) {
      // The reply is read when the loop says it is there: a read now would
      // find nothing nearly always.
      link.state = Link::kReading;
    }
  } else if (link.state == Link::kReading) {
    char chunk[kxcatengineloopclient::kReadChunk];
    for (;;) {
      const ssize_t n = ::recv(link.fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        if (Absorb(link, chunk, static_cast<size_t>(n))) return Finish(link, false);
        if (static_cast<size_t>(n) < sizeof chunk) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Finish(link, true);  // the engine ended (or reset) the connection
    }
  }
  const std::uint32_t want = link.state == Link::kReading ? EPOLLIN : EPOLLOUT;
  if (want != link.watched) {
    if (!m_loop->Watch(link.fd, want, &link)) return Fail(link, "Connect failed: ", errno);
    link.watched = want;
  }
  if (link.deadline != 0) Arm(link.deadline);
  return false;
}

bool KxCatEngineLoopClient::Absorb(Link& link, const char* data, size_t length) {
  return link.reply.Take(data, length) != KxCatEngineReplyReader::State::kPartial;
}

void KxCatEngineLoopClient::OnLinkReceived(Link& link, const char* data, int result) {
  link.inRound = false;
  if (link.state != Link::kReading) return;
  bool ended = false;
  if (result > 0) {
    if (Absorb(link, data, static_cast<size_t>(result))) {
      ended = Finish(link, false);
    } else if (static_cast<size_t>(result) == KxEventLoop::kRoundRecvBytes) {
      ended = Progress(link, false);  // more may wait
    }
  } else if (result != -EAGAIN && result != -EWOULDBLOCK && result != -EINTR) {
    ended = Finish(link, true);  // the engine ended (or reset) the connection
  }
  if (ended) Deliver(link);
}

void KxCatEngineLoopClient::OnLinkSent(Link& link, int result) {
  link.inRound = false;
  if (link.state != Link::kSending) return;
  bool ended;
  if (result > 0 || result == -EAGAIN || result == -EWOULDBLOCK || result == -EINTR || result == -ENOTCONN) {
    if (result > 0) link.sent += static_cast<size_t>(result);
    ended = Progress(link, false);  // what is left goes with plain calls
  } else {
    ended = Fail(link, "Send failed: ", result < 0 ? -result : EPIPE);
  }
  if (ended) Deliver(link);
}

bool KxCatEngineLoopClient::Fail(Link& link, const char* what, int error) {
  // A kept link found closed (a send refused): no failure of the engine's.
  if (error != ETIMEDOUT && FoundClosed(link)) return AskAgain(link);
  return Fail(link, KxNetworkException(what + std::to_string(error), error));
}

bool KxCatEngineLoopClient::Fail(Link& link, const std::exception& e) {
  if (KxCatEngineAgent* agent = KxCatEngineAgent::itself()) agent->NoteFailure(e, link.host, link.port, link.exchange);
  // What came of the reply is not read: the exchange failed.
  if (link.state == Link::kReading) link.state = Link::kClosed;
  return Finish(link, false);
}

bool KxCatEngineLoopClient::FoundClosed(const Link& link) {
  return !link.askedAgain && link.reply.KeptLink() && !link.reply.Began();
}

bool KxCatEngineLoopClient::AskAgain(Link& link) {
  // The engine had closed the kept link (it restarted, or closes idle ones):
  // no answer of its own. The question goes again, once, on a new link
  // within the exchange's deadline; only that one's failure is the engine's.
  Close(link);
  link.askedAgain = true;
  link.sent = 0;
  link.reply.Begin(link.reply.Sequence(), false, false);
  return Connect(link);
}

bool KxCatEngineLoopClient::Finish(Link& link, bool ended) {
  if (ended && link.state == Link::kReading && FoundClosed(link)) return AskAgain(link);
  link.answer.key = link.question.key;
  bool keep = false;
  KxCatEngineAgent* agent = KxCatEngineAgent::itself();
  if (link.state == Link::kReading && agent) {
    try {
      keep = agent->NoteReply(agent->ReadReply(link.reply, link.answer.cats), link.host, link.port, link.exchange);
    } catch (const std::exception& e) {
      agent->NoteFailure(e, link.host, link.port, link.exchange);
      keep = false;
    }
  }
  link.deadline = 0;
  link.blankDue = keep && !ended && !link.reply.ClosingLineCame();
  if (keep && !ended) {
    // What the engine sends after a reply (its closing empty line) is
    // dropped while the connection waits for the next exchange.
    link.state = Link::kIdle;
    if (link.watched != EPOLLIN && m_loop->Watch(link.fd, EPOLLIN, &link)) link.watched = EPOLLIN;
    if (link.watched != EPOLLIN) Close(link);
  } else {
    Close(link);
  }
  return true;
}

void KxCatEngineLoopClient::Close(Link& link) {
  if (link.fd >= 0) ::close(link.fd);  // also ends the loop's wait on it
  link.fd = -1;
  link.blankDue = false;
  link.watched = 0;
  link.state = Link::kClosed;
}

void KxCatEngineLoopClient::OnLinkEvents(Link& link, std::uint32_t events) {
  switch (link.state) {
    case Link::kClosed:
      return;  // reported before it closed
    case Link::kIdle: {
      char chunk[kxcatengineloopclient::kReadChunk];
      for (;;) {
        const ssize_t n = ::recv(link.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          link.blankDue = false;  // dropped with whatever else came
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (EPOLLHUP | EPOLLERR))) return;
        Close(link);  // the engine ended it
        return;
      }
    }
    case Link::kReading:
      if (link.inRound) return;
      // Read with the loop's own reads where it makes them in rounds.
      if (m_loop->RecvInRound(link.fd, &link)) {
        link.inRound = true;
        return;
      }
      if (Progress(link)) Deliver(link);
      return;
    default:
      if (link.inRound) return;
      if (Progress(link)) Deliver(link);
  }
}

void KxCatEngineLoopClient::OnTimer() {
  m_armed = 0;
  const std::int64_t now = kxcatengineloopclient::MonotonicNs();
  // Collected first: answering may add links.
  std::vector<Link*> expired;
  for (auto& owned : m_links) {
    Link& link = *owned;
    if (link.deadline == 0 || link.state == Link::kIdle || link.state == Link::kClosed) continue;
    // A call the loop makes for it this round is reported first.
    if (link.deadline <= now && !link.inRound) {
      expired.push_back(&link);
    } else {
      Arm(link.deadline);
    }
  }
  for (Link* link : expired) {
    // As the waiting lookup: a connect, send or reply that does not come in
    // time fails the exchange.
    const std::int64_t ms = link->timeoutNs / 1000000;
    const std::string cause = link->state == Link::kConnecting
                                  ? "Connect timed out: no connection within " + std::to_string(ms) + " ms"
                              : link->state == Link::kSending
                                  ? "Send timed out: the question not sent within " + std::to_string(ms) + " ms"
                                  : KxCatEngineAgent::ReplyTimedOutCause(ms);
    Fail(*link, KxNetworkException(cause, ETIMEDOUT));
    Deliver(*link);
  }
}

void KxCatEngineLoopClient::Deliver(Link& link) {
  Waiter* waiter = link.waiter;
  link.waiter = nullptr;
  Answer answer = std::move(link.answer);
  link.answer = Answer();
  StartQueued();
  if (waiter) waiter->Answered(answer);
  // What the waiter left of the list serves the link's next reply.
  if (answer.cats.capacity() != 0 && link.answer.cats.capacity() == 0) {
    answer.cats.clear();
    link.answer.cats.swap(answer.cats);
  }
}

void KxCatEngineLoopClient::StartQueued() {
  while (!m_queue.empty()) {
    // Questions that waited while the engine was declared down are answered
    // at once, as a lookup made then is.
    const KxCatEngineAgent* agent = KxCatEngineAgent::itself();
    if (!agent || !agent->AsksNow()) {
      Queued queued = std::move(m_queue.front());
      m_queue.pop_front();
      Answer none{std::move(queued.question.key), {}};
      queued.waiter->Answered(none);
      continue;
    }
    Link* link = FreeLink();
    if (!link) return;
    Queued queued = std::move(m_queue.front());
    m_queue.pop_front();
    if (Start(*link, queued.question, queued.waiter)) Deliver(*link);
  }
}

void KxCatEngineLoopClient::Arm(std::int64_t deadline) {
  if (m_armed != 0 && m_armed <= deadline) return;
  if (m_timer->fd < 0) return;
  if (!m_timer->watched) m_timer->watched = m_loop->Watch(m_timer->fd, EPOLLIN, m_timer.get());
  itimerspec when{};
  when.it_value.tv_sec = deadline / 1000000000;
  when.it_value.tv_nsec = deadline % 1000000000;
  if (::timerfd_settime(m_timer->fd, TFD_TIMER_ABSTIME, &when, nullptr) == 0) m_armed = deadline;
}

KxCatEngineLoopClient::Scope::Scope(const std::vector<Answer>* answers, Suspender* suspender)
    : m_answers(answers), m_suspender(suspender), m_previous(kxcatengineloopclient::t_scope) {
  kxcatengineloopclient::t_scope = this;
}

KxCatEngineLoopClient::Scope::~Scope() { kxcatengineloopclient::t_scope = m_previous; }

bool KxCatEngineLoopClient::Scope::TakeQuestion(Question& question) {
  if (!m_asked) return false;
  m_asked = false;
  question = std::move(m_question);
  return true;
}

bool KxCatEngineLoopClient::InScope() { return kxcatengineloopclient::t_scope != nullptr; }

KxCatEngineLoopClient::Scope* KxCatEngineLoopClient::CurrentScope() { return kxcatengineloopclient::t_scope; }

KxCatEngineLoopClient::Scope* KxCatEngineLoopClient::ExchangeScope(Scope* scope) {
  Scope* before = kxcatengineloopclient::t_scope;
  kxcatengineloopclient::t_scope = scope;
  return before;
}

bool KxCatEngineLoopClient::AwaitAnswer(KxCatEngineAgent& agent, const KxUrl& url, const KxInetAddress& address,
                                        std::vector<cKXCategory>& cats) {
  Scope* scope = kxcatengineloopclient::t_scope;
  if (!scope || !scope->m_suspender) return false;
  // Others decide on this thread while this one waits: it must hold nothing
  // they could need, nor be amid an exception's handling.
  if (KxStripedRWMutex::HeldByThisThread() != 0 || std::uncaught_exceptions() != 0 || std::current_exception()) {
    return false;
  }
  // No key: the answer comes to this decision alone. The fiber's own
  // (KxThreadScratch) keeps the message's storage for its next decision.
  KxThreadScratch<Question, struct AwaitedQuestion> scratch;
  Question& question = scratch.Get();
  question.key.clear();
  question.message.clear();
  agent.AppendLookupMessage(question.message, url, address);
  return scope->m_suspender->AwaitAnswer(question, cats);
}

bool KxCatEngineLoopClient::TakeAnswer(const KxUrl& url, const KxInetAddress& address, std::vector<cKXCategory>& cats) {
  const Scope* scope = kxcatengineloopclient::t_scope;
  if (!scope || !scope->m_answers || scope->m_answers->empty()) return false;
  // Compared in pieces: a lookup that takes its answer builds no key.
  const std::string& text = url.getUnescapedUrl();
  const std::string at = address.ToString();
  for (const Answer& answer : *scope->m_answers) {
    const std::string& key = answer.key;
    if (key.size() != text.size() + 1 + at.size() || key.compare(0, text.size(), text) != 0 ||
        key[text.size()] != '\n' || key.compare(text.size() + 1, std::string::npos, at) != 0) {
      continue;
    }
    cats.insert(cats.end(), answer.cats.begin(), answer.cats.end());
    return true;
  }
  return false;
}

void KxCatEngineLoopClient::NoteQuestion(KxCatEngineAgent& agent, const KxUrl& url, const KxInetAddress& address) {
  Scope* scope = kxcatengineloopclient::t_scope;
  if (!scope) return;
  scope->m_question.key = kxcatengineloopclient::KeyOf(url, address);
  scope->m_question.message.clear();
  agent.AppendLookupMessage(scope->m_question.message, url, address);
  scope->m_asked = true;
}
