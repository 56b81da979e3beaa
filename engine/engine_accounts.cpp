// The engine's steps on the account database: built-in accounts and audit files at start-up,
// the periodic save of the users' counters, and freeing the accounts at shutdown.
#include "engine/korvane_engine.h"

namespace {
const char kUserDatabaseKey[] = "UserDatabase";
}  // namespace

void CKorvaneEngine::CreateBuiltInAccounts() { m_UserDatabase.CreateBuiltIns(); }

void CKorvaneEngine::OpenAuditFiles() { m_UserDatabase.OpenAuditFiles(); }

void CKorvaneEngine::SaveUserStatistics() {
  try {
    m_UserDatabase.SaveStatsToRegistry(kUserDatabaseKey);
  } catch (...) {
    // The counters are saved again at the next opportunity.
  }
}

void CKorvaneEngine::DeleteAccounts() { m_UserDatabase.DeleteAll(); }
