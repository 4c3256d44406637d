#ifndef KSTR_PROTOCOLPARSER_PATTERNS_H
#define KSTR_PROTOCOLPARSER_PATTERNS_H

#include <cstdint>
#include <deque>
#include <string>

#include "Location.h"

namespace kstr {
namespace PolicyBroker {
namespace ProtocolParser {

// A counted list of elements in text order.
template <class E>
class Container : public Counted {
 public:
  typedef typename std::deque<E>::const_iterator const_iterator;
  void Add(const E& e) { m_Cont.push_back(e); }
  const_iterator begin() const { return m_Cont.begin(); }
  const_iterator end() const { return m_Cont.end(); }
  std::size_t size() const { return m_Cont.size(); }

 private:
  std::deque<E> m_Cont;
};

class TCPFlagCondition {
 public:
  enum Value { FIN = 1, SYN = 2, RST = 4, PUSH = 8, ACK = 16, URG = 32 };
  TCPFlagCondition(bool negated, Value val) : m_Negated(negated), m_Value(val) {}
  // One word: an optional '!' touching one lower-case flag name.
  explicit TCPFlagCondition(InputStream& str);
  void SaveTo(OutputStream& out) const;
  bool IsNegated() const { return m_Negated; }
  Value GetValue() const { return m_Value; }

 private:
  bool m_Negated;
  Value m_Value;
};

// An OR of AND groups of flag tests; empty means no condition.
class TCPFlagConditions : public Counted {
 public:
  typedef Container<TCPFlagCondition> AndList;
  typedef Container<refcnt_ptr<AndList>> OrList;
  TCPFlagConditions() = default;
  explicit TCPFlagConditions(InputStream& str);
  // Throws std::logic_error when empty.
  void SaveTo(OutputStream& out) const;
  void Add(const refcnt_ptr<AndList>& group) { m_OrList.Add(group); }
  OrList::const_iterator begin() const { return m_OrList.begin(); }
  OrList::const_iterator end() const { return m_OrList.end(); }
  std::size_t size() const { return m_OrList.size(); }

 private:
  OrList m_OrList;
};

// Byte positions First() to Last().
class DataRange : public NumericRange<unsigned int> {
 public:
  DataRange(unsigned int first, unsigned int last) : NumericRange(first, last) {}
  explicit DataRange(InputStream& str);
  void SaveTo(OutputStream& out) const;
};

// A byte string: plain safe text, or "0x" and two hex digits per byte.
class Signature {
 public:
  // Reads the whole view; text with unsafe characters is escaped after a
  // SpaceInSignature warning.
  explicit Signature(InputStream& str);
  // Throws std::invalid_argument "signature cannot be empty".
  explicit Signature(const std::string& value);
  void SaveTo(OutputStream& out) const { out.WriteField(m_Value); }
  const std::string& GetValue() const { return m_Value; }
  bool IsEscaped() const { return m_Value.size() >= 3 && m_Value[0] == '0' && m_Value[1] == 'x'; }
  // The bytes. Digits that are not hexadecimal throw std::invalid_argument.
  std::string Unescape() const;

 private:
  std::string m_Value;
};

class Pattern : public Counted {
 public:
  enum Type { PacketAll = 1, PacketData = 2, StreamData = 3, HTTPHeader = 4 };
  typedef Container<Signature> SignatureList;

  Pattern(Type type, bool negated, const DataRange& range) : m_Type(type), m_Negated(negated), m_Range(range) {}
  explicit Pattern(InputStream& str);
  // Throws std::logic_error when it holds no signature.
  void SaveTo(OutputStream& out) const;
  Type GetType() const { return m_Type; }
  bool IsNegated() const { return m_Negated; }
  const DataRange& GetRange() const { return m_Range; }
  // A header pattern takes two signatures at most; other patterns refuse a
  // signature with blanks once they hold none or two and more.
  void Add(const Signature& sig);
  SignatureList::const_iterator begin() const { return m_Signatures.begin(); }
  SignatureList::const_iterator end() const { return m_Signatures.end(); }
  std::size_t size() const { return m_Signatures.size(); }
  void ReadSignatures(InputStream& str);

 private:
  Type m_Type;
  bool m_Negated;
  DataRange m_Range;
  SignatureList m_Signatures;
};

// One pattern line: a tag, OR groups joined by "and", a packet count.
class Patterns : public Counted {
 public:
  class Tag : public TagBase {
   public:
    Tag() = default;
    Tag(const TagBase& crit, std::size_t patterns_idx)
        : TagBase(crit.GetProtocolID(), crit.GetCriterionIdx(), patterns_idx) {}
    explicit Tag(InputStream& str) : TagBase(str) {}
  };
  typedef Container<refcnt_ptr<Pattern>> OrList;
  typedef Container<refcnt_ptr<OrList>> AndList;
  static constexpr std::uint32_t kNoPacketCount = 4294967295u;

  Patterns(const Tag& tag, unsigned int max_packets) : m_Tag(tag), m_MaxPacketCount(max_packets) {}
  explicit Patterns(InputStream& line);
  // Throws std::logic_error when it holds no OR group.
  void SaveTo(OutputStream& out) const;
  const Tag& GetTag() const { return m_Tag; }
  std::uint32_t GetMaxPacketCount() const { return m_MaxPacketCount; }
  void Add(const refcnt_ptr<OrList>& group) { m_AndList.Add(group); }
  AndList::const_iterator begin() const { return m_AndList.begin(); }
  AndList::const_iterator end() const { return m_AndList.end(); }
  std::size_t size() const { return m_AndList.size(); }

 private:
  Tag m_Tag;
  std::uint32_t m_MaxPacketCount = kNoPacketCount;
  AndList m_AndList;
};

// The pattern lines of one criterion.
class PatternsGroup : public Counted {
 public:
  typedef Container<refcnt_ptr<Patterns>> PatternsList;
  PatternsGroup() = default;
  // One collection per remaining line of `str`.
  explicit PatternsGroup(InputStream& str);
  // Throws std::logic_error when empty.
  void SaveTo(OutputStream& out) const;
  void Add(const refcnt_ptr<Patterns>& p) { m_Group.Add(p); }
  PatternsList::const_iterator begin() const { return m_Group.begin(); }
  PatternsList::const_iterator end() const { return m_Group.end(); }
  std::size_t size() const { return m_Group.size(); }

 private:
  PatternsList m_Group;
  int m_crVersion = 3;
};

}  // namespace ProtocolParser
}  // namespace PolicyBroker
}  // namespace kstr

#endif
