#include "KxKeywordMatcher.h"

#include <re2/re2.h>
#include <re2/set.h>

namespace {

bool Ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Latin-1 over the bytes, case-insensitive, '.' matching a newline and '^'
// and '$' matching at line ends: the Perl defaults of the expressions'
// library. Only ASCII patterns come here, so case folding stays in ASCII.
RE2::Options AutomatonOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  return options;
}

// What the thread's last search hit, reused from call to call.
struct Hits {
  std::vector<int> indexes;
  std::vector<unsigned char> marks;
};
thread_local Hits t_hits;

}  // namespace

class KxKeywordMatcher::Automaton {
 public:
  Automaton() : m_set(AutomatonOptions(), RE2::UNANCHORED) {}
  // The index of the pattern, or -1 when the automaton does not take it.
  int Add(const std::string& pattern) {
    if (!Ascii(pattern)) return -1;
    // The library rejects what RE2 reads differently (\Z, \<, (?#), ...) or
    // lacks (back-references, look-around) only in part; check it alone first.
    RE2 alone("(?m:" + pattern + ")", AutomatonOptions());
    if (!alone.ok()) return -1;
    return m_set.Add("(?m:" + pattern + ")", nullptr);
  }
  bool Compile() { return m_set.Compile(); }
  // False when the automaton could not decide (out of memory): search alone.
  bool Any(const std::string& text, bool& decided) const {
    RE2::Set::ErrorInfo error{};
    const bool any = m_set.Match(text, nullptr, &error);
    decided = any || error.kind == RE2::Set::kNoError;
    return any;
  }
  bool Which(const std::string& text, std::vector<int>& indexes) const {
    RE2::Set::ErrorInfo error{};
    m_set.Match(text, &indexes, &error);
    return error.kind == RE2::Set::kNoError;
  }

 private:
  RE2::Set m_set;
};

KxKeywordMatcher::KxKeywordMatcher() = default;

KxKeywordMatcher::KxKeywordMatcher(Entries entries) : m_entries(std::move(entries)) {
  auto automaton = std::make_unique<Automaton>();
  for (const auto& [key, list] : m_entries) {
    Entry entry{key, {}};
    for (const KxRegExRef& re : list) {
      const int index = re ? automaton->Add(re->Original()) : -1;
      if (index >= 0) ++m_automatonSize;
      entry.expressions.push_back(Expression{re, index});
    }
    m_flat.push_back(std::move(entry));
  }
  if (m_automatonSize > 0 && automaton->Compile()) {
    m_automaton = std::move(automaton);
  } else {
    // Every expression searched alone.
    m_automatonSize = 0;
    for (Entry& entry : m_flat) {
      for (Expression& e : entry.expressions) e.setIndex = -1;
    }
  }
  for (const Entry& entry : m_flat) {
    for (const Expression& e : entry.expressions) {
      if (e.setIndex < 0) ++m_standalone;
    }
  }
}

KxKeywordMatcher::~KxKeywordMatcher() = default;

void KxKeywordMatcher::Find(const std::string& text, std::uint32_t roleId,
                            std::map<unsigned short, KxRegExRef>& matches) const {
  if (m_flat.empty()) return;
  // marks[i]: 0 expression i does not match, 1 it does, 2 search it alone.
  Hits& hits = t_hits;
  unsigned char fill = 0;
  bool decided = true;
  if (m_automaton && m_automaton->Any(text, decided)) {
    decided = m_automaton->Which(text, hits.indexes);
  }
  // The common case: nothing matched and nothing is left to search alone.
  if (decided && hits.indexes.empty() && m_standalone == 0) return;
  if (!decided) fill = 2;
  if (hits.marks.size() < m_automatonSize) hits.marks.resize(m_automatonSize);
  std::fill(hits.marks.begin(), hits.marks.begin() + static_cast<std::ptrdiff_t>(m_automatonSize), fill);
  if (decided) {
    for (int i : hits.indexes) hits.marks[static_cast<std::size_t>(i)] = 1;
  }
  hits.indexes.clear();
  // Read through a plain pointer: the compiler reloads a thread-local's
  // address (a call in a shared library) on every use inside the loop.
  const unsigned char* const marks = hits.marks.data();
  for (const Entry& entry : m_flat) {
    if (roleId != 0 && roleId != entry.key.roleId) continue;
    for (const Expression& e : entry.expressions) {
      const unsigned char mark = e.setIndex >= 0 ? marks[static_cast<std::size_t>(e.setIndex)] : 2;
      if (mark == 1 || (mark == 2 && e.re && e.re->Search(text))) {
        matches[entry.key.catId] = e.re;
        break;
      }
    }
  }
}
