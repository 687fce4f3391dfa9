// Kernel-mode driver interface of the emulated Windows.
#pragma once

#include "ntdef.h"
#include "ntstatus.h"
#include "nt/ke.h"
#include "nt/ex.h"
#include "nt/rtl.h"
#include "nt/ob.h"
#include "nt/ps.h"
#include "nt/se.h"
#include "nt/mm.h"
#include "nt/io.h"
#include "nt/cm.h"
#include "nt/pnp.h"
