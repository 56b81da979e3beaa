// The framework's classes that streams create by name.
#pragma once

// Enters them into the registry of classes by name; the program and every test that reads
// such streams call it at start (see framework/serializable.h for why).
void RegisterFrameworkClasses();
