// The administration classes that the service manager and streams create by name.
#pragma once

// Enters them into the registry of classes by name; the program and every test that makes
// them by name call it at start.
void RegisterAdminClasses();
