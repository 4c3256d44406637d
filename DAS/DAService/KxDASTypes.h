#ifndef KXDASTYPES_H
#define KXDASTYPES_H

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KxErrorCode.h"
#include "KxWString.h"

// Collections of byte strings shared by the directory agent; byte order.
typedef std::set<std::string> StringSet_t;
typedef std::map<std::string, std::string> StringMap_t;
typedef std::deque<std::string> StringList_t;
typedef std::vector<std::string> StringVector_t;

// A wide text as UTF-8, converted through KxIString.
std::string KxDASToUtf8(const KxWString& text);

// Result codes of the directory agent.
const KxErrorCode KX_DAS_SUCCESS = 0;
const KxErrorCode KX_DAS_FAILURE = 0xFFFFFFFF;

#endif
