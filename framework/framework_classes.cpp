/*
 * Registers the object model's classes and then each service, session, machine and mapping class
 * by its runtime class, so that ReadObject can create an object of any of them from the name in a
 * stream's class record.
 */
#include "framework/framework_classes.h"

#include "framework/binding.h"
#include "framework/interface.h"
#include "framework/machine.h"
#include "framework/machine_map.h"
#include "framework/object_classes.h"
#include "framework/service_manager.h"
#include "framework/service.h"
#include "framework/tcp_service.h"
#include "framework/tcp_session.h"
#include "framework/two_end_tcp_session.h"
#include "framework/two_end_udp_service.h"
#include "framework/two_end_udp_session.h"
#include "framework/udp_service.h"
#include "framework/udp_session.h"
#include "proxies/mapping/host_port.h"
#include "proxies/mapping/mapping.h"
#include "proxies/mapping/mappings.h"

void RegisterFrameworkClasses() {
  RegisterObjectClasses();
  // A class missing from this list cannot be read from a stream: ReadObject refuses its unknown
  // class name with bad class.
  RegisterSerialClasses({RUNTIME_CLASS(CMachine), RUNTIME_CLASS(CMachineMap),
                         RUNTIME_CLASS(CInterface), RUNTIME_CLASS(CBinding),
                         RUNTIME_CLASS(CService), RUNTIME_CLASS(CTCPService),
                         RUNTIME_CLASS(CTCPSession), RUNTIME_CLASS(CTwoEndTCPSession),
                         RUNTIME_CLASS(CUDPService), RUNTIME_CLASS(CTwoEndUDPService),
                         RUNTIME_CLASS(CUDPSession), RUNTIME_CLASS(CTwoEndUDPSession),
                         RUNTIME_CLASS(CServiceManager), RUNTIME_CLASS(CHostPort),
                         RUNTIME_CLASS(CMapping), RUNTIME_CLASS(CMappings)});
}
