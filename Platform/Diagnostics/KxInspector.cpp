/*
 * Turns each reported value into text and appends it to one list through the std::string overload,
 * so report order and repeated keys are kept.
 */
#include "KxInspector.h"

#include <sstream>

namespace kstr {
namespace diag {

void KxInspector::report(const std::string& key, const std::string& value) { m_values.emplace_back(key, value); }
// Null is stored as empty text. The explicit std::string selects the string overload; a bare
// pointer would call this one again.
void KxInspector::report(const std::string& key, const char* value) { report(key, std::string(value ? value : "")); }
void KxInspector::report(const std::string& key, int value) { report(key, std::to_string(value)); }
void KxInspector::report(const std::string& key, unsigned value) { report(key, std::to_string(value)); }
void KxInspector::report(const std::string& key, long value) { report(key, std::to_string(value)); }
void KxInspector::report(const std::string& key, unsigned long value) { report(key, std::to_string(value)); }
void KxInspector::report(const std::string& key, long long value) { report(key, std::to_string(value)); }
void KxInspector::report(const std::string& key, unsigned long long value) { report(key, std::to_string(value)); }

void KxInspector::report(const std::string& key, double value) {
  // The default stream format keeps six significant digits: 0.1 gives 0.1, and 1234567.0 gives
  // 1.23457e+06.
  std::ostringstream out;
  out << value;
  report(key, out.str());
}

void KxInspector::reportMultiLineValue(const std::string& key, const std::string& text) { report(key, text); }

}  // namespace diag
}  // namespace kstr
