#include "proxies/proxies_classes.h"

#include "framework/serializable.h"
#include "proxies/www/www_service.h"
#include "proxies/www/www_session.h"

void RegisterProxiesClasses() {
  RegisterSerialClasses({RUNTIME_CLASS(CWWWService), RUNTIME_CLASS(CWWWSession)});
}
