// The address part that version-5 requests and datagram headers share: ATYP, DST.ADDR,
// DST.PORT (see socks5_request.h).
#pragma once

#include <string>
#include <vector>

#include "proxies/socks/socks_wire.h"

// Reads ATYP, the address and the port from the start of data; length is their byte count when
// complete. ATYP 1 fills address (host order), ATYP 3 name.
SOCKSParse ParseSOCKSAddress(const BYTE* data, size_t size, DWORD& address, std::string& name,
                             WORD& port, size_t& length);
// Appends ATYP, the address (ATYP 1) or the name with its length byte (any other type), and the
// port.
void AppendSOCKSAddress(std::vector<BYTE>& out, BYTE type, DWORD address,
                        const std::string& name, WORD port);
