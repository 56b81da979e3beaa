// The engine's history table: opened at start-up, one record per finished session.
#include "admin/history_record.h"
#include "engine/korvane_engine.h"
#include "platform/event_log.h"
#include "res/message_table.h"

void CKorvaneEngine::OpenHistory() {
  std::string why;
  if (m_History.Open(&why)) return;
  // The engine runs on without a history; the owner learns why from the event log.
  HEVENTSOURCE source = RegisterEventSource("KorvaneEngine");
  if (source == nullptr) return;
  const std::string text = "The history table cannot be opened: " + why;
  const char* strings[] = {text.c_str()};
  ReportEvent(source, EVENTLOG_ERROR_TYPE, 0, EVMSG_TEXT, 1, strings);
  DeregisterEventSource(source);
}

void CKorvaneEngine::RecordSessionHistory(CSession* pSession) {
  m_History.PostRecord(CHistoryRecord::FromSession(*pSession));
}
