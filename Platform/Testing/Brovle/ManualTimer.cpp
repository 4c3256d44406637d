#include "ManualTimer.h"
