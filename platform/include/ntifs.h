// Kernel-mode interface for file system drivers.
#pragma once

#include "ntddk.h"
#include "nt/fsrtl.h"
#include "nt/fastio.h"
#include "nt/fileinfo.h"
#include "nt/volctl.h"
#include "nt/cc.h"
#include "nt/filesection.h"
