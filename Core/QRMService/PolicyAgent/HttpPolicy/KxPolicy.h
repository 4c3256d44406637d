#ifndef KXPOLICY_H
#define KXPOLICY_H

#include <array>
#include <memory>

#include "KxStrategy.h"

// The web policy of a week: one strategy per quarter hour (672 slots).
class KxPolicy {
 public:
  static constexpr int kSlots = 672;
  KxPolicy() : m_strategies(new std::array<strategyRef_t, kSlots>) {}
  virtual ~KxPolicy() = default;
  KxPolicy(const KxPolicy&) = delete;
  KxPolicy& operator=(const KxPolicy&) = delete;

  const KxWString& GetName() const { return m_name; }
  void SetName(const KxWString& name) { m_name = name; }

 private:
  std::unique_ptr<std::array<strategyRef_t, kSlots> > m_strategies;
  KxWString m_name;
};

#endif
