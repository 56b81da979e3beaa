#include "netsvc/netsvc_classes.h"

#include "framework/serializable.h"
#include "netsvc/dns/dns_cache.h"
#include "netsvc/dns/dns_service.h"
#include "netsvc/dns/dns_session.h"

void RegisterNetsvcClasses() {
  RegisterSerialClasses(
      {RUNTIME_CLASS(CDNSService), RUNTIME_CLASS(CDNSSession), RUNTIME_CLASS(CDNSCache)});
}
