// The object model's classes that streams create by name: the lockable object and the four
// lockable containers.
#pragma once

// Enters them into the registry of classes by name (see framework/serializable.h for why);
// RegisterFrameworkClasses calls it too.
void RegisterObjectClasses();
