#ifndef KXAPPLICATION_H
#define KXAPPLICATION_H

#include <string>

#include "KxErrorCode.h"
#include "KxLogStream.h"
#include "KxSingleton.h"
#include "KxWString.h"

// The process's application object: its name and its event log.
//
// Constructing one makes it the process's application object (Itself());
// destroying it puts back the one it replaced. Make and destroy it on one
// thread before other threads look at it (usually a static of the program).
class KxApplication {
 public:
  KX_SINGLETON_SLOT(KxApplication)

  explicit KxApplication(const KxWString& applicationName);
  virtual ~KxApplication();
  KxApplication(const KxApplication&) = delete;
  KxApplication& operator=(const KxApplication&) = delete;

  // True when the process has an application object.
  static bool Exists();
  // The application object; null when there is none.
  static KxApplication* Itself();

  // Opens a numbered event: `messageId` names the catalogue message,
  // `component` the reporting component, `file` and `line` the source
  // position, `severity` an override of the id's severity (-1 none, 1
  // error, 2 warning, 4 information). Stream the arguments into the result
  // and end with `ends`. Thread-safe.
  virtual ::KxLogStream Log(KxErrorCode messageId, unsigned component, const char* file, int line,
                          int severity);

  // The plain-text report: a line of text with its source position, written
  // to the event log as it is. Thread-safe.
  virtual void Trace(const std::string& text, const char* file, int line);
  virtual void Trace(const KxWString& text, const char* file, int line);

  virtual const KxWString& GetApplicationName() const { return m_name; }

  // The working directory with a trailing '/'. Throws kstr::SysException
  // when it cannot be read (e.g. it was removed).
  static std::string GetCurrentWorkingDirectory();

 private:
  KxWString m_name;
  KxApplication* m_previous;
};

#endif
