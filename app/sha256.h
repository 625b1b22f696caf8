// Moved to the base library.
#pragma once
#include "base/sha256.h"
