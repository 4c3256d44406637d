#ifndef KXURLMASKING_H
#define KXURLMASKING_H

#include <string>

// The one rule for URL passwords in output: in a text that starts with
// "scheme://", the password of the user information ("user:password@"
// before the host) becomes "****". Everything else, and any text without
// such a part (no user information, or a user without a password), is
// returned unchanged.
std::string KxMaskUrlPassword(const std::string& text);

#endif
