// What the dialer's tests share: a clock that moves only when the dialer pauses, dial-up entry
// points that count the calls of the simulated modem's, a console that records what it is
// sent, and reading the dialer's log back.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/kv_data_object.h"
#include "admin/dialer.h"
#include "engine/admin_console.h"
#include "framework/serializable.h"
#include "framework/session.h"
#include "support/dialup_script.h"
#include "support/fake_engine.h"
#include "support/files.h"

class FakeDialerClock : public IDialerClock {
 public:
  DWORD Tick() override { return m_tick; }
  void Sleep(DWORD milliseconds) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sleeps.push_back(milliseconds);
    m_tick += milliseconds;
  }
  void Advance(DWORD milliseconds) { m_tick += milliseconds; }
  std::vector<DWORD> Sleeps() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sleeps;
  }

 private:
  std::atomic<DWORD> m_tick{100000};
  std::mutex m_lock;
  std::vector<DWORD> m_sleeps;
};

// The simulated modem's entry points, with RasDial and RasHangUp counted.
struct CountingRas {
  static RasLibrary& Real() {
    static RasLibrary real;
    return real;
  }
  static std::atomic<int>& Dials() {
    static std::atomic<int> count{0};
    return count;
  }
  static std::atomic<int>& HangUps() {
    static std::atomic<int> count{0};
    return count;
  }
  static DWORD Dial(const RASDIALEXTENSIONS* e, const char* p, const RASDIALPARAMS* params,
                    RasDialNotifier n, void* c, HRASCONN* h) {
    ++Dials();
    return Real().RasDial(e, p, params, n, c, h);
  }
  static DWORD HangUp(HRASCONN h) {
    ++HangUps();
    return Real().RasHangUp(h);
  }
  // Loads the modem's library and gives the counting one; the counts start from 0.
  static RasLibrary Library() {
    LoadRasLibrary(&Real());
    Dials() = 0;
    HangUps() = 0;
    RasLibrary library = Real();
    library.RasDial = &Dial;
    library.RasHangUp = &HangUp;
    return library;
  }
};

// A session with a server name and the user Guest, as dial on demand sees it. It notes
// whether its idle checks were suspended when the dialer asked for the server name.
class CTargetSession : public CSession {
 public:
  explicit CTargetSession(std::string server) : m_server(std::move(server)) {
    m_UserName = "Guest";
  }
  void GetVariable(DWORD index, CKVDataObject& value) override {
    if (index == 2) {
      m_suspendedWhenAsked = m_ChecksSuspended.load();
      value.SetString(m_server);
      return;
    }
    CSession::GetVariable(index, value);
  }
  std::string m_server;
  BOOL m_suspendedWhenAsked = FALSE;
};

class RecordingConsole : public CObject, public IAdminConsole {
 public:
  struct Note {
    WORD code;
    std::string text1, text2, text3;
  };
  void PostMessage(WORD code, const std::string& text1, const std::string& text2,
                   const std::string& text3) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_notes.push_back({code, text1, text2, text3});
  }
  std::string GetConsoleMachineAddress() override { return "127.0.0.1"; }
  std::vector<Note> Notes(WORD code) {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<Note> notes;
    for (const Note& note : m_notes)
      if (note.code == code) notes.push_back(note);
    return notes;
  }

 private:
  std::mutex m_lock;
  std::vector<Note> m_notes;
};

// The texts of the dialer log's lines (time stamps cut off, "Debug:\t" kept), once the line
// with the marker has been written; the marker line itself is left out.
inline std::vector<std::string> DialerLogLines(CDialer& dialer, const std::string& logFolder) {
  static std::atomic<int> markers{0};
  const std::string marker = "-- end of test, mark " + std::to_string(++markers) + " --";
  dialer.Log(1, "%s", marker.c_str());
  std::vector<std::string> lines;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(logFolder, error))
      text += ReadWholeFile(file.path().string());
    if (text.find(marker) != std::string::npos) {
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        const size_t tab = line.find('\t');
        const std::string body = tab == std::string::npos ? line : line.substr(tab + 1);
        if (!body.empty() && body.rfind("-- end of test, mark ", 0) != 0) lines.push_back(body);
      }
      return lines;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

inline int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& line : lines) n += line == text ? 1 : 0;
  return n;
}
