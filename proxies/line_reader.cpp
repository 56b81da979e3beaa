#include "proxies/line_reader.h"

CLineReader::Result CLineReader::Next(std::string& line) {
  for (;;) {
    const size_t end = m_pending.find('\n');
    if (m_dropping) {
      if (end == std::string::npos) {
        m_pending.clear();
        return kNone;
      }
      m_pending.erase(0, end + 1);
      m_dropping = false;
      continue;
    }
    if (end == std::string::npos) {
      if (m_pending.size() <= m_limit) return kNone;
      m_pending.clear();
      m_dropping = true;
      return kTooLong;
    }
    if (end + 1 > m_limit) {
      m_pending.erase(0, end + 1);
      return kTooLong;
    }
    line.assign(m_pending, 0, end + 1);
    m_pending.erase(0, end + 1);
    return kLine;
  }
}

std::string CLineReader::TakeAll() {
  std::string all;
  all.swap(m_pending);
  m_dropping = false;
  return all;
}
