/*
 * Answers a request with a file below the document root, or with a fixed 404 page. handleRequest
 * resolves the name, checks it against the canonical root, opens it and, for a directory, tries
 * the index files. SendOpened checks the file type and copies the bytes; its false result means
 * that nothing was written, so the caller can still send the 404 page.
 */
#include "KxDefaultHttpRequestHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>

#include "KxBStream.h"
#include "KxException.h"
#include "KxFileSystem.h"
#include "KxHttpRequest.h"

namespace {

// No length is given, so an HTTP/1.0 client reads the page until the connection closes.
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

// The canonical root is resolved once, here. Requests are joined to the root as given, so if a
// link in it is later pointed elsewhere, their resolved paths no longer match.
KxDefaultHttpRequestHandler::KxDefaultHttpRequestHandler(const std::string& serverRootPath)
    : m_serverRootPath(serverRootPath), m_serverRootCanonicalPath(KxFileSystem::GetCanonicalPath(serverRootPath)) {}

KxDefaultHttpRequestHandler::~KxDefaultHttpRequestHandler() = default;

bool KxDefaultHttpRequestHandler::shouldHandleRequest(const std::string&) { return true; }

void KxDefaultHttpRequestHandler::getMimeType(const std::string& extension, std::string& mimeType) {
  // Cleared first, so an unknown extension leaves no earlier type behind; SendOpened then omits
  // the Content-Type line.
  mimeType.clear();
  auto it = s_mimeTypeMap.find(extension);
  if (it != s_mimeTypeMap.end()) mimeType = it->second;
}

bool KxDefaultHttpRequestHandler::InsideRoot(const std::string& canonical) const {
  const std::string& root = m_serverRootCanonicalPath;
  // An empty `canonical` also stands for a request name that was never resolved. The test keeps
  // root.back() below from running on an empty string.
  if (root.empty() || canonical.empty()) return false;
  if (canonical == root) return true;
  // A plain prefix test would let "/srv/www-private" pass for "/srv/www".
  std::string prefix = root.back() == '/' ? root : root + "/";
  // The root "/srv/www" gives the prefix "/srv/www/", which "/srv/www/a.html" has and
  // "/srv/www-private" lacks. Both sides must be canonical, as ".." is not interpreted here.
  return canonical.compare(0, prefix.size(), prefix) == 0;
}

void KxDefaultHttpRequestHandler::handleRequest(KxHttpRequest& request, KxBStream& stream) {
  std::string file = request.getRequestedFilename();
  std::string canonical;
  // The name is joined without a separator, so one that lacks the leading "/" is not resolved and
  // InsideRoot refuses the empty result.
  if (!file.empty() && file[0] == '/') canonical = KxFileSystem::GetCanonicalPath(m_serverRootPath + file);
  if (!InsideRoot(canonical)) {
    sendNotFound(stream);
    return;
  }

  // Serve the resolved path itself, opened once, so a link swapped after the
  // check cannot lead outside the root.
  KxPath path(canonical);
  std::optional<kstr::FileDescriptor> fd = OpenChecked(canonical);
  struct stat st;
  if (fd && ::fstat(fd->Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    for (const char* index : {"index.html", "index.htm"}) {
      // Each index file is resolved and checked again, because it may itself be a link that leads
      // out of the root. One that cannot be served passes the turn to the next.
      std::string candidate = KxFileSystem::GetCanonicalPath(path / index);
      if (InsideRoot(candidate) && SendOpened(OpenChecked(candidate), candidate, stream)) return;
    }
    sendNotFound(stream);
    return;
  }
  if (!SendOpened(std::move(fd), path, stream)) sendNotFound(stream);
}

// Makes no root check of its own; the caller must have settled that `path` may be served.
void KxDefaultHttpRequestHandler::sendFile(const KxPath& path, KxBStream& stream) {
  if (!SendOpened(OpenChecked(path.GetPath()), path, stream)) sendNotFound(stream);
}

std::optional<kstr::FileDescriptor> KxDefaultHttpRequestHandler::OpenChecked(const std::string& path) {
  try {
    // Non-blocking: opening a FIFO must not wait for a writer.
    return kstr::FileDescriptor(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool KxDefaultHttpRequestHandler::SendOpened(std::optional<kstr::FileDescriptor> fd, const KxPath& path,
                                             KxBStream& stream) {
  struct stat st;
  // Only regular files: a FIFO or a device would hold the worker.
  if (!fd || ::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  try {
    stream << "HTTP/1.0 200 OK\r\n";
    std::string type;
    getMimeType(path.GetExtension(), type);
    if (!type.empty()) stream << "Content-Type: " << type << "\r\n";
    // The full 64-bit size: a 32-bit length would lie about files of 2 GiB.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    stream << "Content-Length: " << std::to_string(size) << "\r\n\r\n";

    // No more than announced, should the file grow meanwhile.
    char piece[4096];
    // A file of 10000 bytes goes out as 4096, 4096 and 1808; an empty one sends the header only.
    for (std::uint64_t left = size; left > 0;) {
      ssize_t got = ::read(fd->Get(), piece, static_cast<size_t>(std::min<std::uint64_t>(left, sizeof piece)));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      stream.Write(piece, static_cast<size_t>(got));
      left -= static_cast<std::uint64_t>(got);
    }
    stream.Flush();
  } catch (const KxException& e) {
    std::cout << "Caught KxException: " << e.what() << std::endl;
  }
  // True even after a failed write: the 200 header may already be out, and a 404 page must not
  // follow it.
  return true;
}

void KxDefaultHttpRequestHandler::sendNotFound(KxBStream& stream) {
  try {
    stream << kNotFoundHeader << kNotFoundBody;
    stream.Flush();
  } catch (const KxException& e) {
    std::cout << "Caught KxException: " << e.what() << std::endl;
  }
}
