#ifndef CKXCATEGORY_H
#define CKXCATEGORY_H

#include <cstdint>

// One category of a lookup result (least form: the number and whether a
// custom-URL filter assigned it).
class cKXCategory {
 public:
  cKXCategory() {}
  explicit cKXCategory(std::uint16_t category, bool customUrlFiltered = false)
      : m_category(category), m_customUrlFiltered(customUrlFiltered) {}

  bool isCustomUrlFiltered() const { return m_customUrlFiltered; }

  std::uint16_t m_category = 0;

 private:
  bool m_customUrlFiltered = false;
};

#endif
