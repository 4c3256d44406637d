#ifndef KXKEYWORDMATCHER_H
#define KXKEYWORDMATCHER_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KxRegEx.h"

// The compiled form of one keyword set: the expressions of every pair of
// role and category, and one automaton (RE2::Set) that searches all of them
// in a single pass over the text. The automaton only says which expressions
// match; which one is reported, and in what order entries win, is the
// expressions' order within their entry and the entries' key order, exactly
// as when each expression is searched in turn. An expression the automaton
// cannot take (non-ASCII text, or syntax RE2 lacks or reads differently) is
// searched on its own with KxRegEx. The expressions are the keyword list's:
// Perl syntax, case-insensitive.
//
// Immutable after construction: any number of threads may call Find at once
// without waiting on each other. The automaton's search writes its state
// cache and that cache's reader lock, so the set is compiled once per CPU
// slot (KxCpuSlots) and a search uses the copy of the CPU it runs on: threads
// on different CPUs share no written memory. The copies together hold at
// most 64 MB (program and cache, split evenly; RE2 empties a full cache); a
// set too large to split is compiled once and shared. Find allocates
// nothing unless a keyword matches (then the caller's map and the
// automaton's match set).
class KxKeywordMatcher {
 public:
  struct Key {
    std::uint32_t roleId;
    std::uint16_t catId;
    bool operator<(const Key& o) const { return roleId != o.roleId ? roleId < o.roleId : catId < o.catId; }
  };
  typedef std::map<Key, std::vector<KxRegExRef>> Entries;

  // An empty set: Find finds nothing.
  KxKeywordMatcher();
  explicit KxKeywordMatcher(Entries entries);
  ~KxKeywordMatcher();
  KxKeywordMatcher(const KxKeywordMatcher&) = delete;
  KxKeywordMatcher& operator=(const KxKeywordMatcher&) = delete;

  // For every entry of `roleId` (0: every role) in key order, the first of
  // its expressions that finds a match in `text` is stored under the entry's
  // category (a later entry of the same category replaces it). `matches` is
  // added to, not cleared.
  void Find(const std::string& text, std::uint32_t roleId, std::map<unsigned short, KxRegExRef>& matches) const;

  const Entries& GetEntries() const { return m_entries; }
  bool Empty() const { return m_flat.empty(); }
  // How many expressions the automaton searches (the rest are searched one
  // by one); for tests and diagnostics.
  std::size_t AutomatonSize() const { return m_automatonSize; }

 private:
  struct Expression {
    KxRegExRef re;
    int setIndex;  // in the automaton, or -1: searched on its own
  };
  struct Entry {
    Key key;
    std::vector<Expression> expressions;
  };
  class Automaton;

  Entries m_entries;
  std::vector<Entry> m_flat;
  // One per CPU slot, or one shared; empty when no expression is taken.
  std::vector<std::unique_ptr<const Automaton>> m_automata;
  std::size_t m_automatonSize = 0;
  // Expressions searched on their own (not in the automaton).
  std::size_t m_standalone = 0;
};

#endif
