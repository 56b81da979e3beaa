// What scheduled actions ask of the dialer and the cache: a dial request goes to the dialer,
// and the cache's purge starts on its worker while the action returns at once.
#include "engine/korvane_engine.h"

BOOL CKorvaneEngine::RequestDial(const std::string& profile, BOOL dial) {
  return m_Dialer.PostDialRequest(profile, dial);
}

BOOL CKorvaneEngine::StartCachePurge() {
  m_Cache.StartPurge();
  return TRUE;
}
