#ifndef KESTRION_UTILITIES_H
#define KESTRION_UTILITIES_H

#include <string>

// Small helpers of the older code base.

// Copies at most size - 1 characters of `source` and a NUL into
// `destination` and returns it. Nothing is written when `destination` is
// null or `size` is below 1; a null `source` gives the empty text.
char* copyString(char* destination, int size, const char* source);

// Big-endian values in byte buffers. A null buffer reads as 0; the writers
// return the buffer (null stays null, nothing written).
long tolong(const unsigned char* bytes);    // bytes[0..3], signed 32 bits widened
short toshort(const unsigned char* bytes);  // bytes[0..1]
unsigned char* tolongbytes(unsigned char* buffer, long value);     // low 32 bits
unsigned char* toshortbytes(unsigned char* buffer, short value);

// The process's install path: empty at load, then the absolute path of the
// directory given to SetInstallPath, always ending in "/". SetInstallPath
// also makes the install path the working directory. A path that cannot be
// resolved is reported to the application's event log and leaves the stored
// path as it was (the working directory then goes to that one). Set once at
// start-up, before other threads read it.
const std::string& GetInstallPath();
void SetInstallPath(const std::string& path);

// Sends `text` to the application's event log when `level` is at most the
// debug level, which the first call reads from the first byte of the file
// ".DEBUG_LEVEL" in the install path: a digit gives 0 to 9, anything else
// or an empty file 0, no readable file 3. Levels 1, 2 and 3 prefix the text
// with "Error: ", "Warning: " and "Info: ". Thread-safe.
void debugLog2(int level, const char* text);
// Makes the next debugLog2 read the level file again.
void debugLogReset();

#endif
