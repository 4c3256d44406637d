/*
 * Keeps one libcurl header list that grows line by line and is lent by pointer to the connections
 * the pool creates, so the list has to outlive them.
 */
#include "KxHTTPConnectionPool.h"

#include <curl/curl.h>

#include <memory>

#include "KxBasicConnectionException.h"
#include "KxHTTPConnection.h"

KxHTTPConnectionPool::KxHTTPConnectionPool(unsigned minConnections, unsigned maxConnections)
    : KxBasicConnectionPool(minConnections, maxConnections), m_headerList(nullptr) {}

KxHTTPConnectionPool::~KxHTTPConnectionPool() {
  // The idle connections still point at the list: close them first.
  ClearPool();
  curl_slist_free_all(m_headerList);
}

void KxHTTPConnectionPool::AddHeader(const char* line) {
  // On failure curl_slist_append returns null and leaves the old list intact, so the member is
  // replaced only after the check.
  curl_slist* list = curl_slist_append(m_headerList, line);
  if (!list) throw KxBasicConnectionException("Could not add a header line");
  m_headerList = list;
}

KxBasicConnection* KxHTTPConnectionPool::CreateConnection() {
  return std::make_unique<KxHTTPConnection>(m_headerList).release();
}
