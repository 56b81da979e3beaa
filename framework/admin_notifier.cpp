/*
 * Keeps the registered consoles in a lockable list with an atomic count beside it, and posts each
 * notification by walking the list under its lock, handing each console the texts and, for
 * sessions, a serialized record. Every public notification ends in Post, which drops entries that
 * are not an IAdminConsole and carries on past any console that throws.
 */
#include "framework/admin_notifier.h"

#include "engine/text_helpers.h"
#include "framework/archive.h"
#include "framework/session.h"

namespace {

// Counts and ids reach the consoles as decimal text.
std::string Decimal(DWORD value) { return FormatString("%u", value); }

// The session's record in its plain form as it is now; none when it could not be written (the
// console then looks the session up itself).
ConsoleRecord RecordOf(CSession& session) {
  // Any exception from writing the record is caught here, so the notification still goes out
  // without one.
  try {
    // Shared, so one copy serves every console that receives the notification.
    auto record = std::make_shared<std::vector<BYTE>>();
    CArchive ar = CArchive::ForStoring(*record);
    session.Serialize(ar);
    return record;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void CAdminNotifier::Register(CObject* pConsole) {
  if (dynamic_cast<IAdminConsole*>(pConsole) == nullptr) return;
  CLockGuard<CLockableList> guard(m_AdminSessions);
  // A console registered twice is listed only once.
  if (!m_AdminSessions.Contains(pConsole)) m_AdminSessions.AddTail(pConsole);
  consoles_.store(m_AdminSessions.GetCount(), std::memory_order_release);
}

void CAdminNotifier::Unregister(CObject* pConsole) {
  CLockGuard<CLockableList> guard(m_AdminSessions);
  m_AdminSessions.Remove(pConsole);
  consoles_.store(m_AdminSessions.GetCount(), std::memory_order_release);
}

void CAdminNotifier::UnregisterAll() {
  CLockGuard<CLockableList> guard(m_AdminSessions);
  m_AdminSessions.RemoveAll();
  consoles_.store(0, std::memory_order_release);
}

void CAdminNotifier::Post(const std::string* address, WORD code, const std::string& text1,
                          const std::string& text2, const std::string& text3,
                          const ConsoleRecord& record) {
  // Checked before the lock, so the usual case with no console costs one atomic load.
  if (!HasConsoles()) return;
  CLockGuard<CLockableList> guard(m_AdminSessions);
  for (auto it = m_AdminSessions.begin(); it != m_AdminSessions.end();) {
    auto* pConsole = dynamic_cast<IAdminConsole*>(*it);
    if (pConsole == nullptr) {
      // The count is updated after each removal, so HasConsoles keeps matching the list.
      it = m_AdminSessions.erase(it);
      consoles_.store(m_AdminSessions.GetCount(), std::memory_order_release);
      continue;
    }
    // Moved on before the post, so an exception caught below still leaves the loop at the next
    // entry.
    ++it;
    try {
      // The address is compared as exact text, with case.
      if (address == nullptr || pConsole->GetConsoleMachineAddress() == *address) {
        if (record != nullptr)
          pConsole->PostMessageWithRecord(code, text1, text2, text3, record);
        else
          pConsole->PostMessage(code, text1, text2, text3);
      }
    } catch (...) {
    }
  }
}

void CAdminNotifier::NotifyAll(WORD code, const std::string& text1, const std::string& text2,
                               const std::string& text3) {
  Post(nullptr, code, text1, text2, text3);
}

void CAdminNotifier::NotifyOnMachine(const std::string& address, WORD code,
                                     const std::string& text1, const std::string& text2,
                                     const std::string& text3) {
  Post(&address, code, text1, text2, text3);
}

void CAdminNotifier::NotifyMachineAdded(const std::string& address) {
  NotifyAll(kNotifyMachineAdded, address, "", "");
}

void CAdminNotifier::NotifyMachineLoginChanged(const std::string& address) {
  NotifyAll(kNotifyMachineLoginChanged, address, "", "");
}

void CAdminNotifier::NotifyMachineRemoved(const std::string& address,
                                          const std::string& seconds) {
  NotifyAll(kNotifyMachineRemoved, address, seconds, "");
}

void CAdminNotifier::NotifySession(WORD code, CSession& session) {
  // Checked before the id is formatted and the session is serialized, which are the costly steps.
  if (!HasConsoles()) return;
  Post(nullptr, code, session.m_ClientAddress, Decimal(session.m_SessionId), "",
       RecordOf(session));
}

void CAdminNotifier::NotifySessionStarted(CSession* pSession) {
  NotifySession(kNotifySessionStarted, *pSession);
}

void CAdminNotifier::NotifySessionChanged(CSession* pSession) {
  NotifySession(kNotifySessionChanged, *pSession);
}

void CAdminNotifier::NotifySessionEnded(const std::string& address, DWORD id,
                                        const std::string& traffic) {
  // The same check, which skips formatting the id when no console is listening.
  if (!HasConsoles()) return;
  NotifyAll(kNotifySessionEnded, address, Decimal(id), traffic);
}

void CAdminNotifier::ShowConsoleMessage(const std::string& title, const std::string& text) {
  NotifyAll(kNotifyConsoleMessage, title, text, "");
}

void CAdminNotifier::NotifyDialerProfileStatus(const std::string& profile, DWORD state,
                                               const std::string& status) {
  NotifyAll(kNotifyDialerProfileStatus, profile, Decimal(state), status);
}
