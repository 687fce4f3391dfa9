// File system run-time library.
#pragma once

#include "io.h"

NT_EXTERN_C_BEGIN

NT_EXTERN_C_END
