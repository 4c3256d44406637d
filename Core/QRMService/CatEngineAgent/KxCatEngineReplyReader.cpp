/*
 * Collects one engine reply from pieces cut anywhere: Begin resets the state, Take stores bytes up
 * to the third line feed and then watches for the closing empty line, and NextLine hands the
 * stored lines out. Begin must come before each reply, since a whole or overlong one takes in no
 * further lines.
 */
#include "KxCatEngineReplyReader.h"

#include <cstring>

void KxCatEngineReplyReader::Begin(std::uint32_t sequence, bool closingLineDue, bool keptLink) {
  m_bytes.clear();
  m_lines = 0;
  m_next = 0;
  m_sequence = sequence;
  m_closingLineDue = closingLineDue;
  m_keptLink = keptLink;
  m_state = State::kPartial;
  m_closing = kNotYet;
}

KxCatEngineReplyReader::State KxCatEngineReplyReader::Take(const char* data, std::size_t length) {
  std::size_t at = 0;
  while (m_state == State::kPartial && at < length) {
    const void* feed = std::memchr(data + at, '\n', length - at);
    const std::size_t end = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - data) + 1 : length;
    // The bound is tested before the append, so m_bytes never exceeds it: with 16380 bytes held, a
    // piece of 4 still fits and one of 5 ends the reply.
    if (m_bytes.size() + (end - at) > kMaxReplyBytes) {
      m_state = State::kTooLong;
      m_bytes.clear();
      return m_state;
    }
    m_bytes.append(data + at, end - at);
    at = end;
    if (!feed) break;
    // The flag falls at the first complete line whatever that holds, so a second empty line counts
    // as the reply's first.
    if (m_lines == 0 && m_closingLineDue) {
      m_closingLineDue = false;
      if (m_bytes == "\n" || m_bytes == "\r\n") {
        m_bytes.clear();
        continue;
      }
    }
    if (++m_lines == 3) m_state = State::kWhole;
  }
  while (m_state == State::kWhole && at < length && (m_closing == kNotYet || m_closing == kCarriageReturn)) {
    const char c = data[at++];
    m_closing = c == '\n' ? kCame : c == '\r' && m_closing == kNotYet ? kCarriageReturn : kOther;
  }
  return m_state;
}

bool KxCatEngineReplyReader::NextLine(std::string& line) {
  line.clear();
  if (m_state != State::kWhole || m_next >= m_bytes.size()) return false;
  const std::size_t feed = m_bytes.find('\n', m_next);
  std::size_t length = feed - m_next;
  if (length > 0 && m_bytes[feed - 1] == '\r') --length;
  line.assign(m_bytes, m_next, length);
  m_next = feed + 1;
  return true;
}

std::uint32_t KxCatEngineReplyReader::SequenceOf(const std::string& message) {
  std::uint64_t number = 0;
  for (const char c : message) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(number);
}
