#ifndef KXCATENGINEREPLYREADER_H
#define KXCATENGINEREPLYREADER_H

#include <cstddef>
#include <cstdint>
#include <string>

// One engine reply taken in as its bytes come, by both engine clients: the
// lookup that waits feeds it what each read of its socket brings, the event
// loop's client what each receive brings. A reply is three lines (the
// question's number, "LKUP", the categories) and a closing empty line; the
// reader keeps the three lines and says when they are all there or when the
// reply is longer than any good reply is. What the lines say (and whether
// the number is the question's) is for KxCatEngineAgent::ReadReply.
//
// Not thread-safe: one exchange at a time. Its storage serves the next
// exchange: a reader kept by a link or a thread reads without allocating once
// it has read a reply as long.
class KxCatEngineReplyReader {
 public:
  // The most bytes a reply's three lines may hold. The category line of the
  // engine's largest answers (hundreds of categories at about 30 bytes each)
  // takes a few kilobytes; a longer reply is an engine gone wrong, and reading
  // on would let it hold the lookup and grow the service's memory.
  static constexpr std::size_t kMaxReplyBytes = 16384;

  enum class State {
    kPartial,  // more bytes are needed
    kWhole,    // the three lines are there
    kTooLong,  // more than kMaxReplyBytes came before the third line ended
  };

  // Readies the reader for the reply to the question numbered `sequence`.
  // `closingLineDue`: the link's previous reply came without its closing
  // empty line yet; an empty line leading these bytes is that one, not this
  // reply's first. `keptLink`: the question went on a link kept from an
  // earlier exchange.
  void Begin(std::uint32_t sequence, bool closingLineDue, bool keptLink = false);
  // Takes the link's next bytes. Past the third line it only looks for the
  // closing empty line; nothing after the reply is kept.
  State Take(const char* data, std::size_t length);
  State state() const { return m_state; }
  std::uint32_t Sequence() const { return m_sequence; }
  bool KeptLink() const { return m_keptLink; }
  // Whether any of this reply came (a late closing line of the one before
  // aside).
  bool Began() const { return m_state != State::kPartial || !m_bytes.empty(); }
  // Whether the closing empty line has come with the reply (for the link's
  // next Begin).
  bool ClosingLineCame() const { return m_closing == kCame; }
  // The reply's lines in order, without their terminators (LF or CR LF);
  // false after the last. Only of a whole reply.
  bool NextLine(std::string& line);

  // The number a question sent as KxCatEngineAgent::AppendLookupMessage
  // writes it carries (its first line); 0 when it has none.
  static std::uint32_t SequenceOf(const std::string& message);

 private:
  enum Closing { kNotYet, kCarriageReturn, kCame, kOther };

  std::string m_bytes;  // the reply's lines as they came
  std::size_t m_lines = 0;
  std::size_t m_next = 0;  // NextLine's position
  std::uint32_t m_sequence = 0;
  bool m_closingLineDue = false;
  bool m_keptLink = false;
  State m_state = State::kPartial;
  Closing m_closing = kNotYet;
};

#endif
