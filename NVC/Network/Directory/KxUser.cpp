/*
 * Defines the user path's destructor out of line, in one translation unit.
 */
#include "KxUser.h"

KxUser::~KxUser() = default;
