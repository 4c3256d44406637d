#ifndef KXPROXY_H
#define KXPROXY_H

// Where a proxy's service should be: NONE lets the factory choose (the
// in-process service when the framework knows it as local).
enum Location { NONE = 0, LOCAL = 1, REMOTE = 2 };

// A handle on a service of interface T, handed out by the interface's
// factory as a void* that points at exactly this base (KxProxy<T>*).
template <class T>
class KxProxy {
 public:
  virtual ~KxProxy() = default;
  virtual T* operator->() = 0;
  virtual T& operator*() = 0;
};

#endif
