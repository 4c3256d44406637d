#ifndef KXRUNNABLE_H
#define KXRUNNABLE_H

// A unit of work run by a thread or a pool worker. Stop asks a running Run to
// end soon (it may be called from another thread). The local data is an
// untyped pointer a worker hands over before Run; it is not owned.
class KxRunnable {
 public:
  virtual ~KxRunnable() = default;

  virtual void Run() = 0;
  virtual void Stop() {}
  virtual void SetLocalData(void* data) { m_dat = data; }
  virtual void* GetLocalData() { return m_dat; }

 protected:
  void* m_dat = nullptr;
};

#endif
