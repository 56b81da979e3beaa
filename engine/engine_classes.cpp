/*
 * Enters into the by-name registry the serializable classes of the framework, access, proxies,
 * netsvc and admin libraries, then the engine's own consumer options class.
 */
#include "engine/engine_classes.h"

#include "access/access_classes.h"
#include "admin/admin_classes.h"
#include "engine/consumer_adv_opt.h"
#include "framework/framework_classes.h"
#include "framework/serializable.h"
#include "netsvc/netsvc_classes.h"
#include "proxies/proxies_classes.h"

void RegisterEngineClasses() {
  RegisterFrameworkClasses();
  RegisterAccessClasses();
  RegisterProxiesClasses();
  RegisterNetsvcClasses();
  RegisterAdminClasses();
  RegisterSerialClasses({RUNTIME_CLASS(CConsumerAdvOpt)});
}
