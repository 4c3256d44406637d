#ifndef KXBITMAPCONVERTER_H
#define KXBITMAPCONVERTER_H

#include <cstddef>
#include <string>

// Turns a list of names into a bit mask: each name of the table sets the bit
// numbered by its value. The table is not copied: it must outlive the
// converter (it is usually a static array). Thread-safe (read only).
class KxBitmapConverter {
 public:
  struct KxTypeValue_t {
    unsigned int value;  // bit number, below 64
    const wchar_t* name;
  };

  KxBitmapConverter(const KxTypeValue_t* table, std::size_t count) : m_table(table), m_count(count) {}

  // `text` (UTF-8) holds names separated by ","; blanks around a name are
  // ignored and names compare without regard to case. Returns 0 when the
  // text is empty or any item is empty or not in the table.
  unsigned long StringToBitmap(const std::string& text) const;

 private:
  const KxTypeValue_t* m_table;
  std::size_t m_count;
};

#endif
