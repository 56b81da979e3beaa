#include "framework/framework_classes.h"

#include "framework/lockable_array.h"
#include "framework/lockable_list.h"
#include "framework/lockable_map.h"
#include "framework/lockable_object.h"
#include "framework/lockable_string_map.h"
#include "framework/machine.h"
#include "framework/machine_map.h"

void RegisterFrameworkClasses() {
  RegisterSerialClasses({RUNTIME_CLASS(CLockableObject), RUNTIME_CLASS(CLockableMap),
                         RUNTIME_CLASS(CLockableStringMap), RUNTIME_CLASS(CLockableList),
                         RUNTIME_CLASS(CLockableArray), RUNTIME_CLASS(CMachine),
                         RUNTIME_CLASS(CMachineMap)});
}
