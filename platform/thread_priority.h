// The lowest scheduling priority for the calling thread, as the engine's background workers
// (cache purge and index rebuild) ask for, so that sessions go first.
#pragma once

// Lowers the calling thread's priority as far as it goes; failures are ignored.
void SetCurrentThreadLowestPriority();
