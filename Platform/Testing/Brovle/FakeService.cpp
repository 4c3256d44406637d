#include "FakeService.h"
