// Moved to the base library.
#pragma once
#include "base/logger.h"
