/*
 * Finds the handler for a request path in a locked table and has it, or else the map's own file
 * handler, write the reply. A mapped reply is built in memory first, so that its body can be
 * measured and announced. The table's smart pointers are shared with running dispatches, so an
 * entry can be replaced or removed while its handler still works.
 */
#include "KxHttpRequestMap.h"

#include <iostream>

#include "KxBStream.h"
#include "KxNetworkException.h"
#include "KxStringDevice.h"
#include "Mutex.h"

typedef kstr::Lock<KxCriticalSection> SectionLock;

KxHttpRequestMap::KxHttpRequestMap(const std::string& rootPath) : m_defaultRequestHandler(rootPath) {}

KxHttpRequestMap::~KxHttpRequestMap() {
  SectionLock lock(m_csection);
  m_handlerMap.clear();
}

void KxHttpRequestMap::addHandler(std::string filename, KxHttpRequestHandler* handler) {
  // Wrapped before the lock, so a failed allocation deletes the handler and
  // leaves the table as it was.
  handlerMap_t::mapped_type owned(handler);
  SectionLock lock(m_csection);
  m_handlerMap[filename] = std::move(owned);
}

std::vector<std::string> KxHttpRequestMap::enumerateFilenames() {
  SectionLock lock(m_csection);
  std::vector<std::string> names;
  names.reserve(m_handlerMap.size());
  for (const auto& entry : m_handlerMap) names.push_back(entry.first);
  return names;
}

KxHttpRequestHandler* KxHttpRequestMap::getHandler(const std::string& filename) {
  SectionLock lock(m_csection);
  auto it = m_handlerMap.find(filename);
  return it == m_handlerMap.end() ? nullptr : it->second.Get();
}

bool KxHttpRequestMap::removeHandler(const std::string& filename) {
  // Locals die in reverse order, so being declared before the lock makes this reference go after
  // the unlock.
  handlerMap_t::mapped_type released;  // the handler dies outside the lock
  SectionLock lock(m_csection);
  auto it = m_handlerMap.find(filename);
  if (it == m_handlerMap.end()) return false;
  released = it->second;
  m_handlerMap.erase(it);
  return true;
}

void KxHttpRequestMap::dispatchRequest(std::string filename, KxHttpRequest& request, KxBStream& stream) {
  handlerMap_t::mapped_type handler;
  {
    SectionLock lock(m_csection);
    auto it = m_handlerMap.find(filename);
    // The copied pointer keeps the handler alive for this dispatch after the lock is released.
    if (it != m_handlerMap.end()) handler = it->second;
  }
  try {
    if (!handler || handler.Get() == nullptr) {
      m_defaultRequestHandler.handleRequest(request, stream);
      return;
    }

    std::string buffer;
    buffer.reserve(4096);
    {
      KxStringDevice device(buffer);
      KxBStream memory(device);
      handler->handleRequest(request, memory);
      // Flushed before `buffer` is measured, so that no bytes still held by the stream are left
      // out of the length.
      memory.Flush();
    }

    size_t blank = buffer.find("\r\n\r\n");
    if (blank == std::string::npos) {
      stream.Write(buffer.data(), buffer.size());
    } else {
      // Just past the status line; a "\r\n" surely exists because the "\r\n\r\n" was found.
      size_t firstLine = buffer.find("\r\n") + 2;
      stream.Write(buffer.data(), firstLine);
      // For "HTTP/1.0 200 OK\r\nA: b\r\n\r\nhello", `blank` is 21 and the size 30, so the length
      // is 30 - 21 - 4 = 5.
      stream << "Content-Length: " << std::to_string(buffer.size() - blank - 4) << "\r\n";
      stream.Write(buffer.data() + firstLine, buffer.size() - firstLine);
    }
    stream.Flush();
  } catch (const KxNetworkException& e) {
    if (*e.what()) std::cout << e.what() << std::endl;
  } catch (const KxException&) {
    // The client has gone or the handler gave up; nothing is left to answer.
  }
}
