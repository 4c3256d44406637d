#include "KxDefaultHttpRequestHandler.h"

#include <iostream>

#include "KxBStream.h"
#include "KxException.h"
#include "KxFile.h"
#include "KxFileSystem.h"
#include "KxHttpRequest.h"

namespace {

const char kNotFoundHeader[] = "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n";
const char kNotFoundBody[] =
    "<HTML><HEAD><TITLE>HTTP 404 File not found</TITLE></HEAD><BODY TEXT=BLACK BGCOLOR=WHITE>The requested file "
    "was not found</BODY></HTML>";

}  // namespace

// Built before main, so no request ever sees it half filled.
const std::map<std::string, std::string> KxDefaultHttpRequestHandler::s_mimeTypeMap = {
    {"css", "text/css"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"xsl", "text/xml"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"bmp", "image/bmp"},
    {"png", "image/png"},
    {"xbm", "image/x-bitmap"},
    {"zip", "application/x-compressed"},
    {"gz", "application/x-compressed"},
    {"js", "application/x-javascript"},
};

KxDefaultHttpRequestHandler::KxDefaultHttpRequestHandler(const std::string& serverRootPath)
    : m_serverRootPath(serverRootPath), m_serverRootCanonicalPath(KxFileSystem::GetCanonicalPath(serverRootPath)) {}

KxDefaultHttpRequestHandler::~KxDefaultHttpRequestHandler() = default;

bool KxDefaultHttpRequestHandler::shouldHandleRequest(const std::string&) { return true; }

void KxDefaultHttpRequestHandler::getMimeType(const std::string& extension, std::string& mimeType) {
  mimeType.clear();
  auto it = s_mimeTypeMap.find(extension);
  if (it != s_mimeTypeMap.end()) mimeType = it->second;
}

bool KxDefaultHttpRequestHandler::InsideRoot(const std::string& canonical) const {
  const std::string& root = m_serverRootCanonicalPath;
  if (root.empty() || canonical.empty()) return false;
  if (canonical == root) return true;
  // A plain prefix test would let "/srv/www-private" pass for "/srv/www".
  std::string prefix = root.back() == '/' ? root : root + "/";
  return canonical.compare(0, prefix.size(), prefix) == 0;
}

void KxDefaultHttpRequestHandler::handleRequest(KxHttpRequest& request, KxBStream& stream) {
  std::string file = request.getRequestedFilename();
  std::string canonical;
  if (!file.empty() && file[0] == '/') canonical = KxFileSystem::GetCanonicalPath(m_serverRootPath + file);
  if (!InsideRoot(canonical)) {
    sendNotFound(stream);
    return;
  }

  // Serve the resolved path itself, so a link swapped after the check
  // cannot lead outside the root.
  KxPath path(canonical);
  if (KxFileSystem::IsDir(path)) {
    for (const char* index : {"index.html", "index.htm"}) {
      std::string candidate = KxFileSystem::GetCanonicalPath(path / index);
      if (InsideRoot(candidate) && !KxFileSystem::IsDir(candidate)) {
        sendFile(candidate, stream);
        return;
      }
    }
    sendNotFound(stream);
    return;
  }
  sendFile(path, stream);
}

void KxDefaultHttpRequestHandler::sendFile(const KxPath& path, KxBStream& stream) {
  try {
    stream << "HTTP/1.0 200 OK\r\n";
    std::string type;
    getMimeType(path.GetExtension(), type);
    if (!type.empty()) stream << "Content-Type: " << type << "\r\n";
    // The full 64-bit size: a 32-bit length would lie about files of 2 GiB.
    stream << "Content-Length: " << std::to_string(KxFileSystem::GetFileSize(path)) << "\r\n\r\n";

    KxFile file(path, "rb");
    char piece[1024];
    for (;;) {
      ssize_t got = file.Read(piece, sizeof piece);
      if (got <= 0) break;
      stream.Write(piece, static_cast<size_t>(got));
    }
    stream.Flush();
    file.Close();
  } catch (const KxException& e) {
    std::cout << "Caught KxException: " << e.what() << std::endl;
  }
}

void KxDefaultHttpRequestHandler::sendNotFound(KxBStream& stream) {
  try {
    stream << kNotFoundHeader << kNotFoundBody;
    stream.Flush();
  } catch (const KxException& e) {
    std::cout << "Caught KxException: " << e.what() << std::endl;
  }
}
