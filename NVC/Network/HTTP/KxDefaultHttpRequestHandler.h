#ifndef KXDEFAULTHTTPREQUESTHANDLER_H
#define KXDEFAULTHTTPREQUESTHANDLER_H

#include <map>
#include <optional>
#include <string>

#include "FileDescriptor.h"

#include "KxHttpRequestHandler.h"
#include "KxPath.h"

// Serves plain files below a document root: the file's bytes with a MIME
// type chosen by its extension and its exact length, or the fixed 404 page.
// A path must begin with "/" and resolve (links followed) to the root itself
// or below "root/"; a directory serves its "index.html", else "index.htm".
// Only regular files are served (a FIFO or device is "not found"), opened
// once and read, with their size, from that descriptor.
// Writes straight to the stream (no buffering by the map). Holds no state
// after construction: safe on any number of threads.
class KxDefaultHttpRequestHandler : public KxHttpRequestHandler {
 public:
  explicit KxDefaultHttpRequestHandler(const std::string& serverRootPath);
  ~KxDefaultHttpRequestHandler() override;

  // Path checks that fail by exception pass to the caller; a KxException
  // while writing the reply is printed on standard output ("Caught
  // KxException: ...") and ends the reply where it stands.
  void handleRequest(KxHttpRequest& request, KxBStream& stream) override;
  virtual bool shouldHandleRequest(const std::string& filename);

  // The type for exactly `extension` (no dot, case-sensitive); empty when
  // the table has none.
  static void getMimeType(const std::string& extension, std::string& mimeType);
  // The 200 reply for one regular file, else the 404 page.
  void sendFile(const KxPath& path, KxBStream& stream);

 private:
  // True when `canonical` is the root or lies below it.
  bool InsideRoot(const std::string& canonical) const;
  // `path` opened for reading without following a final link or blocking.
  static std::optional<kstr::FileDescriptor> OpenChecked(const std::string& path);
  // The 200 reply when `fd` (opened from `path`) is a regular file; false
  // (nothing sent) otherwise.
  bool SendOpened(std::optional<kstr::FileDescriptor> fd, const KxPath& path, KxBStream& stream);
  void sendNotFound(KxBStream& stream);

  std::string m_serverRootPath;
  std::string m_serverRootCanonicalPath;
  static const std::map<std::string, std::string> s_mimeTypeMap;
};

#endif
