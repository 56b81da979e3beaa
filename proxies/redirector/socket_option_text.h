// The log text of a Winsock socket option and its value: the option's name with "ON"/"OFF" or
// the value's first 32-bit word (little-endian, as the Windows side sends it).
#pragma once

#include <string>
#include <vector>

#include "platform/win_types.h"

std::string DescribeSocketOption(DWORD option, const std::vector<BYTE>& value);
