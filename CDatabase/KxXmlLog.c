/*
 * Formats short XML pieces into a stack buffer and writes them out, stopping an element at its
 * first failed part.
 */
#include "KxXmlLog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

int KxXmlLine(KxFile* file, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  /* A line of 256 bytes or more is refused whole, never written cut; an empty one also fails. */
  if (n <= 0 || (size_t)n >= sizeof line) return 0;
  return KxFileWriteExactly(file, line, (uint32_t)n) == 0;
}

int KxXmlElement(KxFile* file, const char* open, const char* text, const char* close) {
  return KxXmlLine(file, "%s", open) && (text == NULL || KxFileWriteXmlEncoded(file, text) >= 0) &&
         KxXmlLine(file, "%s", close);
}
