// What scheduled actions ask of the dialer and the cache. Neither is part of this engine yet:
// the requests are not taken, and the actions write that they cannot run.
#include "engine/korvane_engine.h"

BOOL CKorvaneEngine::RequestDial(const std::string&, BOOL) { return FALSE; }

BOOL CKorvaneEngine::StartCachePurge() { return FALSE; }
