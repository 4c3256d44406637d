#ifndef KXEVENTLOOP_H
#define KXEVENTLOOP_H

#include <cstddef>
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
    // What a call queued with RecvInRound or SendInRound did, later in the
    // same round: as recv(2) or send(2) would return it (bytes moved, 0 for
    // a peer that ended, or -errno). `data` holds what was read; a read
    // of kRoundRecvBytes may have left more.
    virtual void OnReceived(const char* data, int result) {
      (void)data;
      (void)result;
    }
    virtual void OnSent(int result) { (void)result; }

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

  // A loop that makes its clients' reads and writes in one system call a
  // round (KxSocketBatch) makes a watcher's with them: a recv of up to
  // kRoundRecvBytes into the loop's own buffer, or a send of `length` bytes
  // at `data` (valid until OnSent), both without waiting, made before the
  // loop waits again and reported to `watcher` in that round. `fd` stays
  // open and the watcher alive until the call is reported. False: nothing
  // queued (the loop makes no such rounds, or this one is full); make the
  // call yourself.
  static constexpr std::size_t kRoundRecvBytes = 4096;
  virtual bool RecvInRound(int fd, Watcher* watcher) {
    (void)fd;
    (void)watcher;
    return false;
  }
  virtual bool SendInRound(int fd, const void* data, std::size_t length, Watcher* watcher) {
    (void)fd;
    (void)data;
    (void)length;
    (void)watcher;
    return false;
  }

 protected:
  ~KxEventLoop() = default;
  // The loop's thread says it runs `loop` (null when it ends).
  static void SetCurrent(KxEventLoop* loop);
};

#endif
