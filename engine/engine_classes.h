// The classes that the configuration and the consoles create by name (see the top of
// framework/serializable.h): the engine calls this at start, and so does every other program
// that reads the engine's objects from a stream (the console).
#pragma once

// Enters every serializable class of the engine's libraries; calling it again is harmless.
void RegisterEngineClasses();
