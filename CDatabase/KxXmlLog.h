/* Line writers shared by the XML log data files. Each answers 1 when the
 * whole text was written, 0 otherwise. */
#ifndef KXXMLLOG_H
#define KXXMLLOG_H

#include "KxFile.h"

#ifdef __cplusplus
extern "C" {
#endif

int KxXmlLine(KxFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
/* open, the text escaped (nothing for null), close. */
int KxXmlElement(KxFile* file, const char* open, const char* text, const char* close);

#ifdef __cplusplus
}
#endif

#endif
