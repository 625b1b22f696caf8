// The viewer's LAN address now comes from the shared interface walk in transport/; this name
// stays only until the viewer's media receiver includes transport/local_address.h itself.
#pragma once

#include "transport/local_address.h"
