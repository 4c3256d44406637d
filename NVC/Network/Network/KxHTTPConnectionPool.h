#ifndef KXHTTPCONNECTIONPOOL_H
#define KXHTTPCONNECTIONPOOL_H

#include "KxBasicConnectionPool.h"

struct curl_slist;

// A basic connection pool of KxHTTPConnection objects that all send the
// pool's header lines. Borrowers cast what Get returns to KxHTTPConnection.
// libcurl's global initialisation is the application's.
class KxHTTPConnectionPool : public KxBasicConnectionPool {
 public:
  KxHTTPConnectionPool(unsigned minConnections, unsigned maxConnections);
  // Frees the header list after the idle connections are gone; connections
  // still lent must be back before.
  ~KxHTTPConnectionPool() override;

  // Appends one "Name: value" line. Add lines before the first connection
  // connects: a handle takes the list once. Throws KxBasicConnectionException
  // when libcurl cannot take the line.
  void AddHeader(const char* line);

  KxBasicConnection* CreateConnection() override;

 private:
  curl_slist* m_headerList;
};

#endif
