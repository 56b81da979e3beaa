// Checks one request variable's typed value against a row of a test's table: the type, then the
// member that type fills (2 text, 1 unsigned number, 0 signed number).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "access/kv_data_object.h"

inline void ExpectTypedValue(const CKVDataObject& value, DWORD type, const std::string& text,
                             LONG number) {
  EXPECT_EQ(type, value.DataType);
  if (type == 2) {
    EXPECT_EQ(text, value.strData);
  } else if (type == 1) {
    EXPECT_EQ(static_cast<DWORD>(number), value.dwData);
  } else if (type == 0) {
    EXPECT_EQ(number, value.nData);
  }
}
