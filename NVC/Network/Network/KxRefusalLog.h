#ifndef KXREFUSALLOG_H
#define KXREFUSALLOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "KxInetAddress.h"

// Decides which refusals of a listener are written to the log, so that a
// flood of refused connections or datagrams makes a line per address and
// episode instead of a line per refusal. An episode of an address begins
// with its first refusal (logged) and ends with End (the address was served
// again) or, with a non-zero window, once the window has passed since its
// line: a refusal that lasts is then logged again once per window.
//
// Addresses are compared without their ports. At most `maxAddresses`
// episodes are tracked; past that the tracking starts afresh (a few
// addresses may be logged twice) rather than grow with a flood of
// addresses. Time is the platform clock (kstr::Clock).
//
// Threading: any thread; one mutex, taken only on refusals and, while an
// episode is open, by End.
class KxRefusalLog {
 public:
  // A window of a minute: a lasting refusal logged once a minute.
  static constexpr std::int64_t kMinuteMs = 60 * 1000;

  // `windowMs` 0: one line per episode, however long it lasts.
  explicit KxRefusalLog(std::int64_t windowMs = 0, std::size_t maxAddresses = 4096);
  KxRefusalLog(const KxRefusalLog&) = delete;
  KxRefusalLog& operator=(const KxRefusalLog&) = delete;

  // True when this refusal of `peer` is to be logged (counted either way).
  bool ShouldLog(const KxInetAddress& peer);
  // `peer` was served: its episode, if any, ends.
  void End(const KxInetAddress& peer);
  // Refusals so far.
  std::uint64_t Refusals() const;
  // `peer`'s address without its port, as the lines name it.
  static std::string Address(const KxInetAddress& peer);
  // `peer` with port 0: the key of an address whatever its port.
  static KxInetAddress WithoutPort(KxInetAddress peer);

 private:
  const std::int64_t m_windowMs;
  const std::size_t m_maxAddresses;
  mutable std::mutex m_lock;  // all below
  std::map<KxInetAddress, std::int64_t> m_logged;  // ports 0 -> ms of the line
  std::uint64_t m_refusals = 0;
  std::atomic<bool> m_open{false};  // m_logged is not empty: End must look
};

#endif
