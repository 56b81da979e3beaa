#include "engine/log_manager.h"

#include <cstdarg>
#include <mutex>

#include "engine/engine_messages.h"
#include "engine/text_helpers.h"

CLogManager::CLogManager() { m_bAutoDelete = FALSE; }

CLogManager::~CLogManager() {
  Stop();
  WaitForExit(INFINITE);
}

BOOL CLogManager::Start() {
  std::unique_lock<std::shared_mutex> lock(m_postLock);
  if (m_bAcceptingLines) return TRUE;
  if (!CreateThread()) return FALSE;
  m_bAcceptingLines = true;
  return TRUE;
}

void CLogManager::Stop() {
  std::unique_lock<std::shared_mutex> lock(m_postLock);
  if (!m_bAcceptingLines) return;
  m_bAcceptingLines = false;
  PostThreadMessage(WM_QUIT, 0, 0);
}

void CLogManager::Log(const LogFileHandle& file, const char* format, ...) {
  if (!file) return;
  std::string text;
  va_list args;
  va_start(args, format);
  FormatString(text, format, args);
  va_end(args);
  Queue(new CLogEntry(file, std::move(text)));
}

void CLogManager::LogText(const LogFileHandle& file, const std::string& text) {
  if (!file) return;
  Queue(new CLogEntry(file, text));
}

void CLogManager::Queue(CLogEntry* entry) {
  {
    std::shared_lock<std::shared_mutex> lock(m_postLock);
    if (m_bAcceptingLines &&
        PostThreadMessage(WM_LOG_ENTRY, 0, reinterpret_cast<LPARAM>(entry))) {
      return;  // the log thread owns the entry now
    }
  }
  // Not running (before Start, after Stop, or its thread has ended): the line is dropped.
  delete entry;
}

namespace {

// How long the log thread pauses once its queue has run dry.
constexpr DWORD kGatherMilliseconds = 2;

}  // namespace

int CLogManager::Run() {
  MSG msg;
  for (;;) {
    if (!PeekMessage(&msg, PM_NOREMOVE)) Sleep(kGatherMilliseconds);
    if (!PumpMessage()) break;
  }
  return ExitInstance();
}

BOOL CLogManager::InitInstance() { return TRUE; }

int CLogManager::ExitInstance() { return 0; }

void CLogManager::OnThreadMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_LOG_ENTRY:
      OnLogEntry(msg.wParam, msg.lParam);
      break;
    default:
      break;
  }
}

void CLogManager::OnLogEntry(WPARAM, LPARAM lParam) {
  // Only Queue posts WM_LOG_ENTRY, always with an entry it allocated, so a non-null pointer is
  // a live CLogEntry that this thread now owns; nothing more about it can be checked.
  CLogEntry* entry = reinterpret_cast<CLogEntry*>(lParam);
  if (entry == nullptr) return;
  try {
    if (entry->m_File) entry->m_File->Write(entry->m_Text);  // a failed write is not reported
  } catch (...) {
  }
  // Dropping the entry may close its file, when the owner has re-opened it meanwhile.
  delete entry;
}
