// Unpredictable bytes from the system's random source, for challenges that must not repeat or be
// guessed.
#pragma once

#include <cstddef>

// Fills length bytes of buffer; FALSE (and the buffer's contents unspecified) only when the
// system has no usable random source.
bool FillRandom(void* buffer, size_t length);
