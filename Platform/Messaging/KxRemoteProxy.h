#ifndef KXREMOTEPROXY_H
#define KXREMOTEPROXY_H

#include "KxProxy.h"

// A handle that owns its own remote proxy P of interface I.
template <class I, class P>
class KxRemoteProxy : public KxProxy<I> {
 public:
  I* operator->() override { return &m_instance; }
  I& operator*() override { return m_instance; }

  P m_instance;
};

#endif
