#ifndef KSTR_SYSFUNCTIONS_H
#define KSTR_SYSFUNCTIONS_H

#include <string>
#include <utility>

namespace kstr {

// Memory-leak tracking switch; leak checking is left to the sanitizers, so
// this does nothing.
void TrackMemoryLeaks(bool on);

// The absolute form of `path` with symbolic links, "." and ".." resolved.
// Throws SysException("realpath", errno) when the path does not exist.
std::string CanonicalizePath(const std::string& path);

// Directory and name of `path` at its last '/': "a/b/c" -> ("a/b", "c"),
// "c" -> ("", "c"), "/c" -> ("/", "c").
std::pair<std::string, std::string> SplitPath(const std::string& path);

// `dir` and `name` with one '/' between them; `name` alone when `dir` is
// empty or `name` is absolute.
std::string JoinPath(const std::string& dir, const std::string& name);

// The machine's host name. Throws SysException("gethostname", errno).
std::string sys_gethostname();

// Text in the system's encoding as UTF-8. The broker runs under a UTF-8 or
// ASCII locale, so this is the identity except that bytes that are not valid
// UTF-8 are taken as Latin-1.
std::string SystemToUTF8(const std::string& text);

}  // namespace kstr

#endif
