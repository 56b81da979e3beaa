// Comparison of secrets (passwords, digests) whose time does not depend on where the texts
// first differ, so that a peer cannot find a secret by timing its guesses.
#pragma once

#include <string>

#include "platform/win_types.h"

// TRUE when the two texts are equal byte for byte (with case).
BOOL SecretsEqual(const std::string& a, const std::string& b);
