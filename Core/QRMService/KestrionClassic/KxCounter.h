#ifndef KXCOUNTER_H
#define KXCOUNTER_H

#include <atomic>
#include <cstdint>
#include <string>

#include "KxThreadStripes.h"

// A named counter of the policy agent. Request threads bump it at once, each
// on a stripe of its own (threads spread over kStripes cache lines), so
// requests on different CPUs write no line another request writes; reading
// sums the stripes (a statistic: a count read while others bump it may miss
// their bumps). SetCount is for a value set, not counted (no bump may run
// at the same time) and writes only the stripes whose value changes.
// Publish does nothing here.
class KxCounter {
 public:
  KxCounter(const std::wstring& category, const std::wstring& name, const std::wstring& description,
            uint32_t type, int scale)
      : m_category(category), m_name(name), m_description(description), m_type(type), m_scale(scale) {}
  virtual ~KxCounter() = default;

  const std::wstring& GetCategory() const { return m_category; }
  const std::wstring& GetName() const { return m_name; }
  const std::wstring& GetDescription() const { return m_description; }
  uint32_t GetType() const { return m_type; }
  int GetScale() const { return m_scale; }
  uint32_t GetCount() const {
    uint32_t sum = 0;
    for (const std::atomic<uint32_t>& s : m_stripes) sum += s.load(std::memory_order_relaxed);
    return sum;
  }
  void SetCount(uint32_t count) {
    // A stripe that already holds its value is not written: a value that
    // request threads set again and again (a percentage) then costs reads
    // of lines that stay shared, not 16 stores every CPU takes turns on.
    for (unsigned i = 0; i < Stripes::kCount; ++i) {
      const uint32_t wanted = i == 0 ? count : 0;
      if (m_stripes[i].load(std::memory_order_relaxed) != wanted) {
        m_stripes[i].store(wanted, std::memory_order_relaxed);
      }
    }
  }
  void Clear() { SetCount(0); }
  int GetOffset() const { return m_offset; }
  void SetOffset(uint32_t offset) { m_offset = static_cast<int>(offset); }

  uint32_t operator=(uint32_t count) {
    SetCount(count);
    return count;
  }
  void operator++() { *this += 1; }
  void operator--() { *this -= 1; }
  void operator+=(uint32_t n) { m_stripes.Mine().fetch_add(n, std::memory_order_relaxed); }
  void operator-=(uint32_t n) { m_stripes.Mine().fetch_sub(n, std::memory_order_relaxed); }

  void Publish(const std::wstring&) {}

 private:
  typedef KxThreadStripes<std::atomic<uint32_t>> Stripes;
  Stripes m_stripes;
  std::wstring m_category;
  std::wstring m_name;
  std::wstring m_description;
  uint32_t m_type;
  int m_offset = 0;
  int m_scale;
};

#endif
