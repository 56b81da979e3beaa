// Free functions on IPv4 addresses held as 32-bit numbers in host byte order: a.b.c.d is
// a<<24 | b<<16 | c<<8 | d.
#pragma once

#include <string>

#include "platform/win_types.h"

// TRUE for 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and exactly 127.0.0.1; other loopback
// addresses are not private.
BOOL IsPrivateAddress(DWORD address);

// The mask of the address's class: A 255.0.0.0, B 255.255.0.0, C 255.255.255.0, and
// 255.255.255.224 for classes D and E.
DWORD GetClassfulMask(DWORD address);

// TRUE when both addresses lie in one classful network; the first address's class decides.
BOOL IsSameClassfulNetwork(DWORD a, DWORD b);

// The address of a dotted text, read as inet_addr reads it; a text that is not an address gives
// every bit set, which is also the value of 255.255.255.255.
DWORD ParseDottedAddress(const std::string& text);

// "%u.%u.%u.%u", highest byte first.
void FormatDottedAddress(DWORD address, std::string& text);
// The same text as a value.
std::string DottedAddress(DWORD address);
