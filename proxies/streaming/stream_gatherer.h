// CStreamGatherer: collects the bytes of one framed piece of a stream (a control message, a
// header, a record) as they arrive, over as many reads as it takes, reading never more than
// the piece still lacks, so that what follows it stays waiting on the socket.
//
//   if (!m_Message.Fill(socket, 4)) return;            // wait for the length word
//   if (!m_Message.Fill(socket, 4 + length)) return;   // then for the rest
//   ... use m_Message.Data(), m_Message.Size(); m_Message.Clear();
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class R4Socket;

class CStreamGatherer {
 public:
  // Reads what is still missing of the first `want` bytes from the socket (never blocks); true
  // once `want` bytes are held. Throws the socket's exception.
  bool Fill(R4Socket& socket, size_t want);
  uint8_t* Data() { return bytes_.data(); }
  const uint8_t* Data() const { return bytes_.data(); }
  size_t Size() const { return bytes_.size(); }
  void Clear() { bytes_.clear(); }

 private:
  std::vector<uint8_t> bytes_;
};
