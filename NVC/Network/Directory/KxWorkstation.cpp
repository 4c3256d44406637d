/*
 * Defines the workstation path's destructor out of line, in one translation unit.
 */
#include "KxWorkstation.h"

KxWorkstation::~KxWorkstation() = default;
