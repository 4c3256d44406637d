#ifndef KXFIBER_H
#define KXFIBER_H

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

// A body run on a stack of its own that can stop part way (Suspend) and be
// continued later (Resume) where it stopped, so a thread can take up other
// work while the body waits for something it asked.
//
// The stack (`stackBytes`, with a guard page below it, so an overflow
// faults instead of writing over other memory) is made once and serves
// every body this fiber runs in turn. A body that throws ends; the
// exception comes out of the Start or Resume that ran it.
//
// Threading: a fiber is started and resumed by one thread (its body sees
// that thread's thread-locals: a body may suspend only where it holds none
// that another body on the thread could use meanwhile). Not safe to share.
// Destroying a fiber whose body is suspended aborts: finish it first.
class KxFiber {
 public:
  // Throws std::bad_alloc when the stack cannot be mapped, std::system_error
  // when its guard page cannot be set: no body runs without one.
  explicit KxFiber(size_t stackBytes);
  ~KxFiber();
  KxFiber(const KxFiber&) = delete;
  KxFiber& operator=(const KxFiber&) = delete;

  // Runs `body` (kept until it ends) until it returns or suspends. True
  // when it returned. Not while a body is suspended.
  bool Start(std::function<void()> body);
  // Continues the suspended body; true when it returned.
  bool Resume();
  bool Suspended() const { return m_suspended; }

  // From within a body: back to the Start or Resume that ran it.
  static void Suspend();
  // The fiber whose body runs on the calling thread now; null: none.
  static KxFiber* Current();

  // Objects kept with the fiber for the bodies it runs, as a thread keeps
  // its thread-locals (KxThreadScratch): the one at `index` (from
  // NewLocalIndex, the same for every fiber), made by `make` at its first
  // use and destroyed with the fiber by `destroy`. From the fiber's body.
  void* Local(size_t index, void* (*make)(), void (*destroy)(void*));
  static size_t NewLocalIndex();

  // Tests: fibers made from now on fail to set their guard page with
  // `error` (an errno value; 0 ends the failure).
  static void FailGuardPageForTests(int error);

 private:
  struct Context;
  bool SwitchIn();
  void SwitchOut(bool ending);
  void Entered();

  Context* m_context;
  std::function<void()> m_body;
  std::exception_ptr m_error;
  bool m_suspended = false;
  KxFiber* m_outer = nullptr;  // the fiber that ran this one, if any
  struct Kept {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
  };
  std::vector<Kept> m_locals;
};

#endif
