// The transform that every stored password passes through: on save to the registry, on load,
// and when an object is serialized for a console (consoles send and receive the scrambled form,
// so they must apply exactly the same transform).
//
// The transform, byte by byte, for the byte c at position i (counting from 0):
//   c == 0            -> 0 (a NUL stays a NUL; no other byte ever becomes one)
//   c in 1..255       -> ((a(i) - (c - 1)) mod 255) + 1,  where a(i) = (37 * i + 91) mod 255
// On the range 1..255 this is a reflection x -> a - x of the integers mod 255, so applying it
// twice gives back the byte it was given, for every byte and every position; it keeps the length,
// uses no key, and each result depends only on the byte and its position.
#pragma once

#include <string>

void ScramblePassword(std::string& text);
