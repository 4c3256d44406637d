/*
 * Joins two in-process frameworks through one private hub and installs a filter there that logs
 * the messages it is shown and decides what becomes of replies. A test sets a drop count or a
 * delay, sends traffic through the bound sides, then reads the log. One mutex guards the settings
 * and the log, as the filter and the test can be on different threads.
 */
#include "CommPair.h"

#include <algorithm>

namespace kxtest {

CommPair::CommPair(int threadsPerSide) : m_hub(KxCommHub::Create()) {
  m_hub->SetFilter([this](const KxMessage& m) { return Filter(m); });
  m_server = KxInProcessFramework::Create(m_hub, threadsPerSide);
  m_client = KxInProcessFramework::Create(m_hub, threadsPerSide);
}

CommPair::~CommPair() {
  m_client->Close();
  m_server->Close();
  // The filter holds a raw `this`, so it comes off the hub before the mutex and the log it uses
  // are destroyed.
  m_hub->SetFilter(nullptr);
}

std::unique_ptr<KxCommFrameworkBinding> CommPair::BindServer() const {
  return std::make_unique<KxCommFrameworkBinding>(m_server);
}

std::unique_ptr<KxCommFrameworkBinding> CommPair::BindClient() const {
  return std::make_unique<KxCommFrameworkBinding>(m_client);
}

void CommPair::SetCommParameters(const KxCommParameters& parameters) {
  m_server->SetCommParameters(parameters);
  m_client->SetCommParameters(parameters);
}

void CommPair::DropReplies(int count) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_dropReplies = count;
}

void CommPair::DelayReplies(int ms) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_delayMs = ms;
}

void CommPair::InjectClientStatus(const KxObjectAddress& watched, KxConnectionStatus status) {
  m_client->InjectStatus(watched, status);
}

void CommPair::InjectServerStatus(const KxObjectAddress& watched, KxConnectionStatus status) {
  m_server->InjectStatus(watched, status);
}

// Returns -1 to drop the message, otherwise its delay in ms. After DropReplies(1) and
// DelayReplies(50), the first reply gives -1 and the second 50.
int CommPair::Filter(const KxMessage& message) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_types.push_back(message.GetType());
  const std::vector<uint8_t>& bytes = message.Buffer();
  // The min keeps a message shorter than the header from starting past its end: it logs an empty
  // body, so both vectors stay in step.
  m_bodies.emplace_back(bytes.begin() + std::min<size_t>(KxMessage::PARAMETER_OFFSET, bytes.size()), bytes.end());
  if (message.GetType() != KxMessage::METHOD_RETURN) return 0;
  if (m_dropReplies > 0) {
    --m_dropReplies;
    return -1;
  }
  return m_delayMs;
}

int CommPair::Count(uint32_t type) const {
  std::lock_guard<std::mutex> g(m_mutex);
  return static_cast<int>(std::count(m_types.begin(), m_types.end(), type));
}

std::vector<uint32_t> CommPair::Types() const {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_types;
}

std::vector<std::string> CommPair::Bodies(uint32_t type) const {
  std::lock_guard<std::mutex> g(m_mutex);
  std::vector<std::string> bodies;
  for (size_t i = 0; i < m_types.size(); ++i)
    if (m_types[i] == type) bodies.push_back(m_bodies[i]);
  return bodies;
}

void CommPair::ClearLog() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_types.clear();
  m_bodies.clear();
}

}  // namespace kxtest
