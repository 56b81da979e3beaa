/*
 * Registers the lockable object and the four lockable containers by name, which also keeps their
 * object files linked for streams that create them.
 */
#include "framework/object_classes.h"

#include "framework/lockable_array.h"
#include "framework/lockable_list.h"
#include "framework/lockable_map.h"
#include "framework/lockable_object.h"
#include "framework/lockable_string_map.h"

void RegisterObjectClasses() {
  RegisterSerialClasses({RUNTIME_CLASS(CLockableObject), RUNTIME_CLASS(CLockableMap),
                         RUNTIME_CLASS(CLockableStringMap), RUNTIME_CLASS(CLockableList),
                         RUNTIME_CLASS(CLockableArray)});
}
