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
  std::unique_lock<std::shared_mutex> lock(postLock_);
  if (acceptingLines_) return TRUE;
  if (!CreateThread()) return FALSE;
  acceptingLines_ = true;
  return TRUE;
}

void CLogManager::Stop() {
  std::unique_lock<std::shared_mutex> lock(postLock_);
  if (!acceptingLines_) return;
  acceptingLines_ = false;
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
    std::shared_lock<std::shared_mutex> lock(postLock_);
    if (acceptingLines_ &&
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
// At most this many bytes of lines are gathered into one write.
constexpr size_t kGatherBytes = 64 * 1024;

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
  const LogFileHandle file = entry->file;
  std::string lines = std::move(entry->text);
  delete entry;
  // The lines queued right behind it for the same file go out with it, in one write of whole
  // lines; the first message of any other kind or file ends the gathering.
  MSG next;
  while (lines.size() < kGatherBytes && ::PeekMessage(&next, PM_NOREMOVE) &&
         next.message == WM_LOG_ENTRY) {
    CLogEntry* following = reinterpret_cast<CLogEntry*>(next.lParam);
    if (following == nullptr || following->file != file) break;
    // Only this thread takes messages out, so the front is still the one just looked at.
    if (!::PeekMessage(&next, PM_REMOVE)) break;
    if (next.message != WM_LOG_ENTRY || reinterpret_cast<CLogEntry*>(next.lParam) != following) {
      WriteLines(file, lines);
      OnThreadMessage(next);
      return;
    }
    lines += following->text;
    delete following;
  }
  WriteLines(file, lines);
}

void CLogManager::WriteLines(const LogFileHandle& file, const std::string& lines) {
  try {
    if (file) file->Write(lines);  // a failed write is not reported
  } catch (...) {
  }
}
