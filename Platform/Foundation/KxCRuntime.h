#ifndef KXCRUNTIME_H
#define KXCRUNTIME_H

// The two C-runtime helpers that glibc lacks.

// Lower-cases the ASCII letters of the NUL-terminated `text` in place;
// returns `text`. A null pointer is returned unchanged.
char* strlwr(char* text);

// Writes `value` in `base` (2 to 36, digits then lower-case letters) into
// `buffer`, NUL-terminated, and returns `buffer`. Only base 10 shows a sign;
// other bases write the 32-bit pattern of a negative value. The buffer must
// hold 33 characters for any value. An invalid base writes "".
char* itoa(int value, char* buffer, int base);

#endif
