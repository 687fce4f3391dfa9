// A mount point's reparse record, as FSCTL_SET_REPARSE_POINT takes it and a junction holds it.
#pragma once

#include <ntifs.h>

#include <string>
#include <vector>

// The record naming Target (an NT name: "\??\C:\Folder" or a volume's), with an empty print
// name.
std::vector<UCHAR> MountPointRecord(const std::u16string& Target);
