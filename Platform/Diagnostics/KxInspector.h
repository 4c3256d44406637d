#ifndef KSTR_DIAG_KXINSPECTOR_H
#define KSTR_DIAG_KXINSPECTOR_H

#include <string>
#include <utility>
#include <vector>

namespace kstr {
namespace diag {

// Collects what inspectables report, as an ordered list of (key, value)
// texts; numbers are written in decimal. One inspection at a time: not
// thread-safe.
class KxInspector {
 public:
  typedef std::vector<std::pair<std::string, std::string>> Values;

  void report(const std::string& key, const std::string& value);
  void report(const std::string& key, const char* value);
  void report(const std::string& key, int value);
  void report(const std::string& key, unsigned value);
  void report(const std::string& key, long value);
  void report(const std::string& key, unsigned long value);
  void report(const std::string& key, long long value);
  void report(const std::string& key, unsigned long long value);
  void report(const std::string& key, double value);
  // A value of several lines (a print-self text), kept as it is.
  void reportMultiLineValue(const std::string& key, const std::string& text);

  const Values& GetValues() const { return m_values; }
  void Clear() { m_values.clear(); }

 private:
  Values m_values;
};

}  // namespace diag
}  // namespace kstr

#endif
