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

// A handle on a service object that someone else owns and keeps alive.
template <class T>
class KxUnownedProxy : public KxProxy<T> {
 public:
  explicit KxUnownedProxy(T* service) : m_service(service) {}
  T* operator->() override { return m_service; }
  T& operator*() override { return *m_service; }

 private:
  T* m_service;
};

#endif
