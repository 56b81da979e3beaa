#include "admin/admin_classes.h"

#include "admin/dialer.h"
#include "admin/dialer_monitor.h"
#include "admin/kvrcp_message.h"
#include "admin/remote_control_service.h"
#include "admin/remote_control_session.h"
#include "framework/serializable.h"

void RegisterAdminClasses() {
  RegisterSerialClasses({RUNTIME_CLASS(CKVRCPMessage), RUNTIME_CLASS(CRemoteControlService),
                         RUNTIME_CLASS(CRemoteControlSession), RUNTIME_CLASS(CDialer),
                         RUNTIME_CLASS(CDialerProfile), RUNTIME_CLASS(CDialerMonitor)});
}
