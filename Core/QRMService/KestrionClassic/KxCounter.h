#ifndef KXCOUNTER_H
#define KXCOUNTER_H

#include <atomic>
#include <cstdint>
#include <string>

// A named counter of the policy agent. The count is a relaxed atomic: request
// threads bump it at once and it is a statistic. Publish does nothing here.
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
  uint32_t GetCount() const { return m_count.load(std::memory_order_relaxed); }
  void SetCount(uint32_t count) { m_count.store(count, std::memory_order_relaxed); }
  void Clear() { SetCount(0); }
  int GetOffset() const { return m_offset; }
  void SetOffset(uint32_t offset) { m_offset = static_cast<int>(offset); }

  uint32_t operator=(uint32_t count) {
    SetCount(count);
    return count;
  }
  uint32_t operator++() { return *this += 1; }
  uint32_t operator++(int) { return m_count.fetch_add(1, std::memory_order_relaxed); }
  uint32_t operator--() { return *this -= 1; }
  uint32_t operator--(int) { return m_count.fetch_sub(1, std::memory_order_relaxed); }
  uint32_t operator+=(uint32_t n) { return m_count.fetch_add(n, std::memory_order_relaxed) + n; }
  uint32_t operator-=(uint32_t n) { return m_count.fetch_sub(n, std::memory_order_relaxed) - n; }

  void Publish(const std::wstring&) {}

 private:
  std::atomic<uint32_t> m_count{0};
  std::wstring m_category;
  std::wstring m_name;
  std::wstring m_description;
  uint32_t m_type;
  int m_offset = 0;
  int m_scale;
};

#endif
