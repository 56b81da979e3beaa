// The engine's step on its thirteen global rights at start-up.
#include "access/right.h"
#include "engine/korvane_engine.h"

void CKorvaneEngine::CreateDefaultRights() { ::CreateDefaultRights(m_Rights); }
