// Memory manager internals shared by its files.
#pragma once

#include <ntos.h>

#define MMP_TAG_MDL TORV_POOL_TAG('M', 'd', 'l', ' ')
