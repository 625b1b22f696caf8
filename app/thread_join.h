// Moved to the base library.
#pragma once
#include "base/thread_join.h"
