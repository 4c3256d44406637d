#ifndef CKXEXCEPTION_H
#define CKXEXCEPTION_H

#include <exception>

// The filtering service's exception for values that cannot be read: a
// source, a message and a debug message (each kept to its first 254
// characters) and a message number. When the source or the message is
// missing, all three texts stay empty and the number stays 0.
class cKXException : public std::exception {
 public:
  cKXException(const char* source, const char* message, const char* debugMessage, long number);

  // The message; also copied into `buffer` when it is not null (the buffer
  // must hold 255 bytes).
  const char* getMessage(char* buffer) const;
  const char* getSource() const { return mSource; }
  const char* getDebugMessage() const { return mDebugMessage; }
  long getKXMsg() const { return mKXMsg; }
  const char* what() const noexcept override { return mMessage; }

 private:
  char mMessage[255] = {};
  char mSource[255] = {};
  char mDebugMessage[255] = {};
  long mKXMsg = 0;
};

#endif
