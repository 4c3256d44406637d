#ifndef KXFIXEDCATEGORIES_H
#define KXFIXEDCATEGORIES_H

#include <cstdint>

#include "cKXCategory.h"

class KxCategoryAgent;

// The fixed categories of the lookup path (152, 153) come from the policy
// broker, which may lack them: a lookup then goes on without the category,
// and each missing number is warned about once for the process, not once per
// lookup. Thread-safe.
class KxFixedCategories {
 public:
  // `agent`.createCategory(number, reason) into `out`; false when it throws
  // a standard exception (the number is not in the category data).
  static bool Create(KxCategoryAgent& agent, KX_CATEGORY_NUMBER number, std::uint16_t reason, cKXCategory& out);
  // Forgets which numbers were warned about (tests).
  static void ResetForTests();
};

#endif
