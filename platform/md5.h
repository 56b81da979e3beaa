// MD5 digests (RFC 1321), from the system's message-digest library. The engine uses them for
// challenge logins and the secure channel's keys.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/win_types.h"

constexpr size_t kMD5DigestLength = 16;
using MD5Digest = std::array<BYTE, kMD5DigestLength>;

// The digest of length bytes of data.
MD5Digest ComputeMD5(const void* data, size_t length);
// The digest of the text's bytes (without a terminator).
MD5Digest ComputeMD5(const std::string& text);
