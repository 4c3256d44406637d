/*
 * Each call builds its own converter, so conversions share no state.
 */
#include "KxDASTypes.h"

#include "KxIString.h"

std::string KxDASToUtf8(const KxWString& text) {
  KxIString converter("ASCII");
  converter.Assign(text);
  std::string out;
  converter.GetString(out, "UTF8");
  return out;
}
