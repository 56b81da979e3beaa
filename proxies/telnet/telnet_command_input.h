// CTelnetCommandInput: what the Telnet proxy does with the bytes a client types at its prompt
// before a destination is connected: the option negotiation (RFC 854/855: IAC WILL, WONT, DO,
// DONT with an option byte), the line editor (backspace, CR ignored, LF or NUL ends a line) and
// the echo, which stops when the client answers DONT ECHO. Fed one byte at a time; every
// answer for the client is appended to a reply text.
//
// Only the first request for each option is answered (so that two ends cannot loop); ECHO and
// SUPPRESS-GO-AHEAD are accepted, every other option refused with WONT. Sub-negotiations
// (IAC SB ... IAC SE), the two-byte commands (IAC NOP and the like) and IAC IAC are read whole
// and dropped.
#pragma once

#include <map>
#include <string>

#include "platform/win_types.h"

namespace telnet {
constexpr BYTE kIAC = 255;
constexpr BYTE kDONT = 254;
constexpr BYTE kDO = 253;
constexpr BYTE kWONT = 252;
constexpr BYTE kWILL = 251;
constexpr BYTE kSB = 250;
constexpr BYTE kSE = 240;
constexpr BYTE kOptionEcho = 1;
constexpr BYTE kOptionSuppressGoAhead = 3;
}  // namespace telnet

// The longest line the editor keeps; further typed bytes are dropped unechoed.
constexpr size_t kMaxTelnetLine = 1024;

class CTelnetCommandInput {
 public:
  // Feeds one byte; true when it completed a line (TakeLine gives it).
  bool Feed(BYTE byte, std::string& reply);
  // The completed line, as typed (without its end); the editor starts a new one.
  std::string TakeLine();
  // Answers one option request (the first one per option only).
  void HandleOption(BYTE command, BYTE option, std::string& reply);
  // The client's remembered requests, IAC command option each, for a server on the Telnet
  // port to see.
  std::string ReplayBytes() const;

  // The text only while the echo is on.
  void Echo(const std::string& text, std::string& reply) const {
    if (m_EchoOn) reply += text;
  }
  bool EchoOn() const { return m_EchoOn; }
  void SetEchoOn(bool on) { m_EchoOn = on; }
  // While masked every typed byte echoes as "*" (a password).
  void SetMasked(bool masked) { masked_ = masked; }

 private:
  enum State { kText, kCommand, kOption, kSubnegotiation, kSubnegotiationIAC };
  State state_ = kText;
  BYTE command_ = 0;
  bool m_EchoOn = true;
  bool masked_ = false;
  std::string m_LineBuffer;
  std::map<BYTE, BYTE> m_OptionRequests;  // option -> the command of its first request
};
