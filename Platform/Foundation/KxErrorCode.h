#ifndef KXERRORCODE_H
#define KXERRORCODE_H

#include <cstdint>

// Numeric status of platform and service calls; 0 is success.
typedef std::uint32_t KxErrorCode;

#endif
