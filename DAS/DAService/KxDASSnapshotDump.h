#ifndef KXDASSNAPSHOTDUMP_H
#define KXDASSNAPSHOTDUMP_H

#include <ostream>
#include <string>

// Writes a snapshot file as text: header, index, attribute-name table and
// every record body (names, values, Base64 flags), for debugging and for
// readable comparisons. Reads only; false when the file cannot be opened
// or a body cannot be read (the text so far is written).
bool KxDASDumpSnapshot(const std::string& strFilename, std::ostream& out);

#endif
