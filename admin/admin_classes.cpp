/*
 * Registers the ten administration classes in one call so that streams and the service manager can
 * create them by name. The program and its tests call it at start, before any of these classes is
 * read back from a stream.
 */
#include "admin/admin_classes.h"

#include "admin/dialer.h"
#include "admin/dialer_monitor.h"
#include "admin/history_database.h"
#include "admin/kvrcp_message.h"
#include "admin/schedule_event.h"
#include "admin/schedule_event_action.h"
#include "admin/scheduler.h"
#include "admin/remote_control_service.h"
#include "admin/remote_control_session.h"
#include "framework/serializable.h"

void RegisterAdminClasses() {
  RegisterSerialClasses({RUNTIME_CLASS(CHistoryDatabase), RUNTIME_CLASS(CKVRCPMessage),
                         RUNTIME_CLASS(CScheduler), RUNTIME_CLASS(CScheduleEvent),
                         RUNTIME_CLASS(CScheduleEventAction), RUNTIME_CLASS(CRemoteControlService),
                         RUNTIME_CLASS(CRemoteControlSession), RUNTIME_CLASS(CDialer),
                         RUNTIME_CLASS(CDialerProfile), RUNTIME_CLASS(CDialerMonitor)});
}
