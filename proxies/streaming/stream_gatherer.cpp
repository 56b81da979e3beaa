/*
 * Grows a byte buffer from a socket until it holds a requested count.
 */
#include "proxies/streaming/stream_gatherer.h"

#include <climits>

#include "net/r4_socket.h"

bool CStreamGatherer::Fill(R4Socket& socket, size_t want) {
  while (bytes_.size() < want) {
    const size_t have = bytes_.size();
    const size_t missing = want - have;
    const int piece = missing > 65536 ? 65536 : static_cast<int>(missing);
    bytes_.resize(have + static_cast<size_t>(piece));
    const int got = socket.Receive(bytes_.data() + have, piece, 0);
    // Shrinks back to what actually arrived, so Size counts only received bytes and the next Fill
    // resumes there.
    bytes_.resize(have + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) return false;
  }
  return true;
}
