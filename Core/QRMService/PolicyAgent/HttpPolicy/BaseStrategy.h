#ifndef BASESTRATEGY_H
#define BASESTRATEGY_H

#include <cstdint>

#include "KxWString.h"

// A named strategy: what one policy slot applies. Strategies are built once
// and then shared read-only between threads.
class BaseStrategy {
 public:
  enum KxPrecedence {
    ALWAYS_BLOCK_PRECEDENCE = 0,
    YES_LIST_PRECEDENCE = 1,
    CATEGORY_SET_PRECEDENCE = 2,
    NEVER_BLOCK_PRECEDENCE = 3,
    UNKNOWN = 65535,
  };

  explicit BaseStrategy(const KxWString& name) : m_name(name) {}
  virtual ~BaseStrategy() = default;
  virtual std::uint32_t GetPrecedence() const = 0;

  const KxWString& GetName() const { return m_name; }
  void SetName(const KxWString& name) { m_name = name; }

 protected:
  KxWString m_name;
};

#endif
