/*
 * Defines the group path's destructor out of line, in one translation unit.
 */
#include "KxGroup.h"

KxGroup::~KxGroup() = default;
