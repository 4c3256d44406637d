#ifndef CKXEXCEPTION_H
#define CKXEXCEPTION_H

#include <cstdio>

// The older code base's exception: where a failure arose (source), what it
// was (message), an optional detail (debug message) and a code of the
// thrower's choosing. Each text keeps at most its first 254 characters.
// Built without a source or a message, all three texts stay empty and the
// code stays 0.
class cKXException {
 public:
  cKXException(const char* source, const char* message, const char* debugMessage, long code);
  virtual ~cKXException() = default;

  // Each returns the exception's own text and, when `buffer` is not null,
  // also copies it there (the buffer must hold 255 bytes).
  const char* getMessage(char* buffer = nullptr) const;
  const char* getSource(char* buffer = nullptr) const;
  const char* getDebugMessage(char* buffer = nullptr) const;
  long getKXMsg() const { return mKXMsg; }

  // Writes the three texts on three lines; nothing when `stream` is null.
  void printError(FILE* stream) const;

 private:
  char mMessage[255] = {};
  char mSource[255] = {};
  char mDebugMessage[255] = {};
  long mKXMsg = 0;
};

#endif
