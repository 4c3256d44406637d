#ifndef CLOUDAPPPOLICY_H
#define CLOUDAPPPOLICY_H

#include <vector>

#include "CloudApplicationSet.h"

// The cloud-application policy of a week: one set per quarter hour.
class CloudAppPolicy {
 public:
  static constexpr int periodsInWeek = 672;
  static constexpr int periodSeconds = 900;

  CloudAppPolicy() : m_cloudAppSets(periodsInWeek) {}
  CloudAppPolicy(const CloudAppPolicy&) = delete;
  CloudAppPolicy& operator=(const CloudAppPolicy&) = delete;

  const KxWString& GetName() const { return m_name; }
  void SetName(const KxWString& name) { m_name = name; }

 private:
  std::vector<cloudAppSetRef_t> m_cloudAppSets;
  KxWString m_name;
};

#endif
