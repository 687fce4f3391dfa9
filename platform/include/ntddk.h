// Kernel-mode driver interface with the system-level additions.
#pragma once

#include "wdm.h"
