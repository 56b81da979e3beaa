// The fake engine's history table opened in a folder for one test, and closed after it.
#pragma once

#include <string>
#include <vector>

#include "admin/history_database.h"
#include "support/fake_engine.h"

class CTestHistory {
 public:
  explicit CTestHistory(const std::string& folder) {
    CHistoryDatabase& history = FakeEngine().m_History;
    history.SetPath(folder);
    history.SetEnabled(TRUE);
    history.SetMaxSize(20);
    opened_ = history.Open(&why_);
  }
  ~CTestHistory() { FakeEngine().m_History.Close(); }
  CTestHistory(const CTestHistory&) = delete;
  CTestHistory& operator=(const CTestHistory&) = delete;

  bool opened() const { return opened_; }
  const std::string& why() const { return why_; }
  // Every record's values, in the table's order.
  std::vector<DBaseValues> Records() {
    std::vector<DBaseValues> records;
    CHistoryDatabase& history = FakeEngine().m_History;
    const DWORD count = history.RecordCount();
    for (DWORD n = 1; n <= count; ++n) {
      DBaseValues values;
      if (history.ReadRecord(n, values)) records.push_back(values);
    }
    return records;
  }

 private:
  bool opened_ = false;
  std::string why_;
};

// The columns of a history record's values.
enum HistoryColumn {
  kHistID, kHistCompName, kHistUserName, kHistKVUserName, kHistIPNumber, kHistAppName,
  kHistType, kHistDesc, kHistStartTime, kHistDuration, kHistBytesIn, kHistBytesOut,
};
