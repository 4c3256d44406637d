#ifndef KXPRINTSELF_H
#define KXPRINTSELF_H

#include <iosfwd>
#include <string>

// An object that prints its diagnostic state at a level of detail.
class KxPrintSelf {
 public:
  enum PrintSelfLevel { eNone = 0, eGeneral = 1, eErrors = 2, eDetails = 3, eAll = 4 };

  virtual ~KxPrintSelf() = default;
  virtual void PrintSelf(std::ostream& stream, PrintSelfLevel level) = 0;

  // Writes the standard header, each line ended by "\r\n":
  //   70 '-'
  //   "<name> - PrintSelf - Level: <level>"
  //   "Time: " + the local time as "Sat Dec 12 07:10:19.42 2026" (ctime's
  //          first 19 characters, '.', milliseconds without leading zeros,
  //          ' ', the year), read through kstr::Clock
  //   70 '-'
  // The empty line that usually follows is the caller's.
  static void PrintHeader(std::ostream& stream, const std::string& name, int level);
  // The time text of the header for now.
  static std::string HeaderTime();
};

#endif
