// The engine's step on its thirteen global rights at start-up: a right that has no
// description gets its type, its default description and its default recipient.
#include "access/recipient.h"
#include "access/right.h"
#include "access/right_type.h"
#include "engine/korvane_engine.h"

void CKorvaneEngine::CreateDefaultRights() {
  for (LONG type = 0; type < kRightTypeCount; ++type) {
    const GlobalRightInfo* pInfo = FindGlobalRight(type);
    CRight& right = m_Rights[type];
    CLockGuard<CRight> guard(right);
    if (!right.Description.empty()) continue;
    right.RightType = type;
    right.Description = pInfo->defaultDescription;
    if (pInfo->defaultRecipient != nullptr) {
      right.AddRecipientCopy(pInfo->defaultRecipient);
    } else {
      right.AddRecipient(new CRecipient);
    }
  }
}
