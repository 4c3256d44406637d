/*
 * Compiles the expression once, falling back to the given text when Optimize returns false, and
 * searches with the result.
 */
#include "KxDbRegEx.h"

#include "KxRegEx.h"

KxDbRegEx::KxDbRegEx(const std::string& text) : KxPattern(REGEX, text) {
  std::string optimized;
  m_regex = std::make_unique<KxRegEx>(KxRegEx::Optimize(text, optimized) ? optimized : text, true, false);
}

// Defined here because unique_ptr needs the complete KxRegEx to delete it.
KxDbRegEx::~KxDbRegEx() = default;

bool KxDbRegEx::match(const std::string& text) const { return m_regex && m_regex->Search(text); }
