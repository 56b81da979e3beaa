// What scheduled actions ask of the dialer and the cache. The cache is not part of this engine
// yet: its purge is not taken, and the action writes that it cannot run.
#include "engine/korvane_engine.h"

BOOL CKorvaneEngine::RequestDial(const std::string& profile, BOOL dial) {
  return m_Dialer.PostDialRequest(profile, dial);
}

BOOL CKorvaneEngine::StartCachePurge() { return FALSE; }
