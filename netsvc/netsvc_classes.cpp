/*
 * Hands the serialization framework the runtime classes of the DNS, DHCP and ZNP services, and of
 * the objects they hold, in one call.
 */
#include "netsvc/netsvc_classes.h"

#include "framework/serializable.h"
#include "netsvc/dhcp/dhcp_service.h"
#include "netsvc/dns/dns_cache.h"
#include "netsvc/dns/dns_service.h"
#include "netsvc/dns/dns_session.h"
#include "netsvc/znp/znp_service.h"

void RegisterNetsvcClasses() {
  RegisterSerialClasses(
      {RUNTIME_CLASS(CDNSService), RUNTIME_CLASS(CDNSSession), RUNTIME_CLASS(CDNSCache),
       RUNTIME_CLASS(CDHCPService), RUNTIME_CLASS(CDHCPDatabase), RUNTIME_CLASS(CDHCPScope),
       RUNTIME_CLASS(CDHCPReservation), RUNTIME_CLASS(CDHCPOptionsContainer),
       RUNTIME_CLASS(CDHCPOption), RUNTIME_CLASS(CIPRange), RUNTIME_CLASS(CZNPService)});
}
