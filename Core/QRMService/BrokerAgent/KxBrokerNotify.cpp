/*
 * Keeps reload callbacks in m_callbacks, each paired with its set of object types, and runs them
 * by priority. AddNotifyList copies the matches for a type into m_notifyList, which Notify drains;
 * NotifyAll works from its own snapshot instead. Find and IsRegistered take no lock themselves, so
 * their callers must already hold m_callbackLock.
 */
#include "KxBrokerNotify.h"

#include <algorithm>
#include <iterator>

#include "Mutex.h"

namespace {

// The strict comparison leaves equal priorities to stable_sort, which keeps them in queue or
// registration order.
bool Greater(const KxBrokerNotify::CallbackPtr& a, const KxBrokerNotify::CallbackPtr& b) {
  return a->GetPriority() > b->GetPriority();
}

}  // namespace

KxBrokerNotify::~KxBrokerNotify() {
  kstr::Lock<KxCriticalSection> lock(m_callbackLock);
  m_notifyList.clear();
  m_callbacks.clear();
}

KxBrokerNotify::CallbackList_t::iterator KxBrokerNotify::Find(const Match_t& match) {
  return std::find_if(m_callbacks.begin(), m_callbacks.end(),
                      [&](const CallbackList_t::value_type& entry) { return match(entry.second.get()); });
}

bool KxBrokerNotify::IsRegistered(const KxBrokerCallbackBase* cb) const {
  return std::any_of(m_callbacks.begin(), m_callbacks.end(),
                     [&](const CallbackList_t::value_type& entry) { return entry.second.get() == cb; });
}

void KxBrokerNotify::Register(const Match_t& match, const std::function<CallbackPtr()>& make,
                              const TypeList_t& types) {
  kstr::Lock<KxCriticalSection> lock(m_callbackLock);
  CallbackList_t::iterator it = Find(match);
  if (it == m_callbacks.end()) {
    m_callbacks.emplace_back(types, make());
    return;
  }
  // Only an identical set stops here. Adding {1} to {1,2} changes no types but still moves the
  // entry to the end.
  if (it->first == types) return;
  TypeList_t merged = it->first;
  merged.insert(types.begin(), types.end());
  // Holds the callback across the erase, which invalidates `it`. Reusing the same object keeps a
  // queued entry matching its registration.
  CallbackPtr cb = it->second;
  m_callbacks.erase(it);
  m_callbacks.emplace_back(std::move(merged), std::move(cb));
}

void KxBrokerNotify::Deregister(const Match_t& match, const TypeList_t& types) {
  kstr::Lock<KxCriticalSection> lock(m_callbackLock);
  CallbackList_t::iterator it = Find(match);
  if (it == m_callbacks.end()) return;
  TypeList_t remaining;
  // Both sets are sorted, as set_difference requires. {1,2,3} less {2,9} leaves {1,3}; the
  // unregistered 9 is ignored.
  std::set_difference(it->first.begin(), it->first.end(), types.begin(), types.end(),
                      std::inserter(remaining, remaining.end()));
  CallbackPtr cb = it->second;
  m_callbacks.erase(it);
  if (remaining.empty()) {
    // A queued entry must not outlive its registration: drop it first.
    m_notifyList.erase(std::remove(m_notifyList.begin(), m_notifyList.end(), cb), m_notifyList.end());
    return;
  }
  m_callbacks.emplace_back(std::move(remaining), std::move(cb));
}

void KxBrokerNotify::AddNotifyList(int type) {
  kstr::Lock<KxCriticalSection> lock(m_callbackLock);
  for (const CallbackList_t::value_type& entry : m_callbacks) {
    if (entry.first.count(type) == 0) continue;
    if (std::find(m_notifyList.begin(), m_notifyList.end(), entry.second) == m_notifyList.end()) {
      m_notifyList.push_back(entry.second);
    }
  }
}

void KxBrokerNotify::Notify() {
  kstr::Lock<KxCriticalSection> lock(m_callbackLock);
  std::stable_sort(m_notifyList.begin(), m_notifyList.end(), Greater);
  // Each entry leaves the queue once it has run; a callback may deregister
  // queued entries (itself too) meanwhile, so the queue is re-read each turn.
  while (!m_notifyList.empty()) {
    // This copy keeps the callback alive if it deregisters itself while running.
    CallbackPtr cb = m_notifyList.front();
    cb->Execute();
    // If the callback removed itself, the front is now a different entry, and popping it would
    // lose it unrun.
    if (!m_notifyList.empty() && m_notifyList.front() == cb) m_notifyList.pop_front();
  }
}

void KxBrokerNotify::NotifyAll() {
  kstr::Lock<KxCriticalSection> lock(m_callbackLock);
  NotifyList_t all;
  for (const CallbackList_t::value_type& entry : m_callbacks) all.push_back(entry.second);
  std::stable_sort(all.begin(), all.end(), Greater);
  // Callbacks registered during this loop are not in the snapshot and wait for a later run.
  for (const CallbackPtr& cb : all) {
    if (IsRegistered(cb.get())) cb->Execute();
  }
}
