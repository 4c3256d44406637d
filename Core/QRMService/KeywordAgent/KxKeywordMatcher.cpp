#include "KxKeywordMatcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include "KxCpuSlots.h"

namespace {

bool Ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// What the automata of one keyword set may hold together (program and
// state cache), split evenly over the per-CPU copies.
constexpr std::int64_t kAutomataMemory = 64 << 20;

// Latin-1 over the bytes, case-insensitive, '.' matching a newline and '^'
// and '$' matching at line ends: the Perl defaults of the expressions'
// library. Only ASCII patterns come here, so case folding stays in ASCII.
RE2::Options AutomatonOptions(std::int64_t maxMemory) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_dot_nl(true);
  options.set_log_errors(false);
  options.set_max_mem(maxMemory);
  return options;
}

// The automaton's form of a pattern, or empty when the automaton does not
// take it. The library rejects what RE2 reads differently (\Z, \<, (?#),
// ...) or lacks (back-references, look-around) only in part; check it alone.
std::string AutomatonPattern(const std::string& pattern) {
  if (!Ascii(pattern)) return std::string();
  std::string multiLine = "(?m:" + pattern + ")";
  const RE2 alone(multiLine, AutomatonOptions(kAutomataMemory));
  return alone.ok() ? multiLine : std::string();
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
  // Null when the patterns do not compile within `maxMemory`.
  static std::unique_ptr<const Automaton> Compile(const std::vector<std::string>& patterns, std::int64_t maxMemory) {
    std::unique_ptr<Automaton> automaton(new Automaton(maxMemory));
    for (const std::string& pattern : patterns) {
      if (automaton->m_set.Add(pattern, nullptr) < 0) return nullptr;
    }
    if (!automaton->m_set.Compile()) return nullptr;
    return automaton;
  }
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
  explicit Automaton(std::int64_t maxMemory) : m_set(AutomatonOptions(maxMemory), RE2::UNANCHORED) {}

  RE2::Set m_set;
};

KxKeywordMatcher::KxKeywordMatcher() = default;

KxKeywordMatcher::KxKeywordMatcher(Entries entries) : m_entries(std::move(entries)) {
  std::vector<std::string> patterns;
  for (const auto& [key, list] : m_entries) {
    Entry entry{key, {}};
    for (const KxRegExRef& re : list) {
      std::string pattern = re ? AutomatonPattern(re->Original()) : std::string();
      int index = -1;
      if (!pattern.empty()) {
        index = static_cast<int>(patterns.size());
        patterns.push_back(std::move(pattern));
      }
      entry.expressions.push_back(Expression{re, index});
    }
    m_flat.push_back(std::move(entry));
  }
  if (!patterns.empty()) {
    // Each copy has its own state cache and the lock that guards it.
    const unsigned copies = KxCpuSlots::Count();
    for (unsigned i = 0; i < copies; ++i) {
      std::unique_ptr<const Automaton> copy = Automaton::Compile(patterns, kAutomataMemory / copies);
      if (!copy) break;
      m_automata.push_back(std::move(copy));
    }
    if (m_automata.empty()) {
      // Too large to split: one automaton shared by every CPU.
      std::unique_ptr<const Automaton> shared = Automaton::Compile(patterns, kAutomataMemory);
      if (shared) m_automata.push_back(std::move(shared));
    }
  }
  if (!m_automata.empty()) {
    m_automatonSize = patterns.size();
  } else {
    // Every expression searched alone.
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
  if (!m_automata.empty()) {
    const Automaton& automaton = *m_automata[KxCpuSlots::Current() % m_automata.size()];
    if (automaton.Any(text, decided)) decided = automaton.Which(text, hits.indexes);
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
