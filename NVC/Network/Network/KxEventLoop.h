#ifndef KXEVENTLOOP_H
#define KXEVENTLOOP_H

#include <cstdint>

// An event loop's thread as seen by code that runs on it (a server's
// connections, what they call): descriptors of its own that the loop waits on
// beside its clients, so a request can wait on an outside peer without
// holding the loop. Everything here is called on the loop's own thread.
class KxEventLoop {
 public:
  // Told what happened on a watched descriptor, on the loop's thread. It
  // must not throw, and must stay alive while its descriptor is watched and
  // until the loop ends: an event already reported is still delivered in
  // the loop's round after Unwatch, so a watcher should ignore events it no
  // longer expects.
  class Watcher {
   public:
    // `events`: EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP as reported.
    virtual void OnEvents(std::uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  // The loop the calling thread runs, or null.
  static KxEventLoop* Current();

  // Waits on `fd` for `events` (EPOLLIN, EPOLLOUT; level-triggered) for
  // `watcher` (aligned to at least 2 bytes, as any object is), adding it or
  // changing what it waits for. False with errno set when the loop cannot.
  virtual bool Watch(int fd, std::uint32_t events, Watcher* watcher) = 0;
  // No longer waits on `fd` (closing it does as much).
  virtual void Unwatch(int fd) = 0;

 protected:
  ~KxEventLoop() = default;
  // The loop's thread says it runs `loop` (null when it ends).
  static void SetCurrent(KxEventLoop* loop);
};

#endif
