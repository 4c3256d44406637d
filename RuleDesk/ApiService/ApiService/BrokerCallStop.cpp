#include "BrokerCallStop.h"

#include <algorithm>

#include "RemoteDatastore.h"

using kstr::PolicyBroker::PolicyDB::RemoteDatastore;

BrokerCallStop::Member::Member(BrokerCallStop& stop) : m_stop(stop) {
  // Known to the datastore before Stop can look for it.
  RemoteDatastore::MakeInterruptible();
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard<std::mutex> lock(m_stop.m_lock);
  m_stop.m_members.push_back(self);
  if (m_stop.m_stopped) RemoteDatastore::Interrupt(self);
}

BrokerCallStop::Member::~Member() {
  // Gone before the thread ends: its id may name another thread then.
  std::lock_guard<std::mutex> lock(m_stop.m_lock);
  auto& members = m_stop.m_members;
  members.erase(std::find(members.begin(), members.end(), std::this_thread::get_id()));
}

void BrokerCallStop::Stop() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_stopped = true;
  for (const std::thread::id& member : m_members) RemoteDatastore::Interrupt(member);
}

void BrokerCallStop::Reset() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_stopped = false;
}
