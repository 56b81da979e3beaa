/*
 * Runs the client-side Telnet state machine byte by byte. Feed routes IAC sequences to
 * HandleOption and plain bytes into the line editor, TakeLine hands out each finished line, and
 * ReplayBytes later repeats the remembered option requests.
 */
#include "proxies/telnet/telnet_command_input.h"

using namespace telnet;

namespace {

constexpr BYTE kBackspace = 8;
constexpr BYTE kDelete = 127;

std::string Option(BYTE command, BYTE option) {
  return std::string{static_cast<char>(kIAC), static_cast<char>(command),
                     static_cast<char>(option)};
}

}  // namespace

bool CTelnetCommandInput::Feed(BYTE byte, std::string& reply) {
  switch (state_) {
    case kCommand:
      // WILL, WONT, DO and DONT (251 to 254) take an option byte; SB opens a sub-negotiation, and
      // any other byte, IAC included, ends a two-byte command.
      if (byte >= kWILL && byte <= kDONT) {
        command_ = byte;
        state_ = kOption;
      } else {
        state_ = byte == kSB ? kSubnegotiation : kText;
      }
      return false;
    case kOption:
      state_ = kText;
      HandleOption(command_, byte, reply);
      return false;
    case kSubnegotiation:
      if (byte == kIAC) state_ = kSubnegotiationIAC;
      return false;
    case kSubnegotiationIAC:
      // IAC SE closes the sub-negotiation; any other byte after IAC keeps it open.
      state_ = byte == kSE ? kText : kSubnegotiation;
      return false;
    case kText:
      break;
  }
  switch (byte) {
    case kIAC:
      state_ = kCommand;
      return false;
    // Typed "ab" CR LF gives the line "ab": CR is dropped and LF returns true.
    case 0:
    case '\n':
      Echo("\r\n", reply);
      return true;
    case '\r':
      return false;
    case kBackspace:
    case kDelete:
      if (!m_LineBuffer.empty()) {
        // Backspace, blank, backspace wipes the erased character from the client's screen.
        Echo("\b \b", reply);
        m_LineBuffer.pop_back();
      }
      return false;
    default:
      if (m_LineBuffer.size() >= kMaxTelnetLine) return false;
      Echo(masked_ ? std::string("*") : std::string(1, static_cast<char>(byte)), reply);
      m_LineBuffer += static_cast<char>(byte);
      return false;
  }
}

std::string CTelnetCommandInput::TakeLine() {
  std::string line;
  line.swap(m_LineBuffer);
  return line;
}

void CTelnetCommandInput::HandleOption(BYTE command, BYTE option, std::string& reply) {
  if (m_OptionRequests.count(option) != 0) return;
  switch (option) {
    case kOptionEcho:
      if (command == kDO) {
        m_EchoOn = true;
        reply += Option(kWILL, kOptionEcho);
      } else if (command == kDONT) {
        m_EchoOn = false;
        reply += Option(kWONT, kOptionEcho);
      }
      break;
    case kOptionSuppressGoAhead:
      if (command == kDO || command == kDONT) {
        reply += Option(kWILL, kOptionSuppressGoAhead);
        // Recorded as DO, so ReplayBytes sends IAC DO SUPPRESS-GO-AHEAD whatever the client asked.
        command = kDO;
      }
      break;
    default:
      reply += Option(kWONT, option);
      break;
  }
  m_OptionRequests[option] = command;
}

std::string CTelnetCommandInput::ReplayBytes() const {
  std::string bytes;
  for (const auto& [option, command] : m_OptionRequests) bytes += Option(command, option);
  return bytes;
}
