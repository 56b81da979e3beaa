// What the console's fuzz targets need before their first input: every class that a payload
// may name. (Loading an object reaches no engine.)
#pragma once

#include "access/access_classes.h"
#include "admin/admin_classes.h"
#include "framework/framework_classes.h"
#include "proxies/proxies_classes.h"

inline void PrepareConsoleFuzzing() {
  static const bool prepared = [] {
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    RegisterProxiesClasses();
    RegisterAdminClasses();
    return true;
  }();
  (void)prepared;
}
