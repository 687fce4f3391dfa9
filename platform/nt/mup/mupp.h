// The multiple UNC provider's private header.
#pragma once

#include <ntifs.h>
#include <ntos.h>
