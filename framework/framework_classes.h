// The classes of services, sessions and machines that streams create by name, with those of
// the object model.
#pragma once

// Enters them into the registry of classes by name; the program and every test that reads
// such streams call it at start (see framework/serializable.h for why).
void RegisterFrameworkClasses();
