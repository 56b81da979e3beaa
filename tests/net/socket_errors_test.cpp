// The texts of socket errors: the built-in table, the fallback for other codes, and the owner's
// texts under "ErrorStrings\SocketErrors".
#include "net/socket_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "engine/registry_helpers.h"
#include "net/r4_socket_exception.h"
#include "platform/socket_error_codes.h"
#include "support/test_home.h"

namespace {

// Value names under this key are decimal error codes, as "10054", or "HostnameLookupFailed"; each
// value's text replaces the built-in one.
constexpr char kKey[] = "ErrorStrings\\SocketErrors";

class SocketErrorsTest : public ::testing::Test {
 protected:
  // Setting the root in each test makes RegSetString write where the error lookups read.
  void SetUp() override { SetRegistryRoot("Pelmor Software", "Korvane"); }
  TestHome home_;
};

TEST_F(SocketErrorsTest, BuiltInTextsAndTheFallback) {
  struct Case {
    int code;
    const char* text;
  };
  // Codes missing from the table, negative ones included, fall back to "Socket Error " and the
  // decimal code, so 108 gives "Socket Error 108".
  const Case cases[] = {
      {0, "You should never get this error"},
      {10022, "Could not connect to remote host"},
      {10050, "Remote Network Down"},
      {10051, "Remote Network Unreachable"},
      {10053, "Timed Out"},
      {10054, "Connection Reset by Remote Host"},
      {10055, "Out of buffers"},
      {10060, "Connection to Remote Host timed out"},
      {10061, "Connection refused by Remote Host"},
      {10065, "Host unreachable"},
      {108, "Socket Error 108"},
      {10035, "Socket Error 10035"},
      {-1, "Socket Error -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(GetSocketErrorText(c.code), c.text);
    // An exception built from a code alone takes the same text as GetSocketErrorText, and what()
    // returns it too.
    R4SocketException e(c.code);
    EXPECT_EQ(e.ErrorCode, c.code);
    EXPECT_EQ(e.ErrorText, c.text);
    EXPECT_STREQ(e.what(), c.text);
  }
}

TEST_F(SocketErrorsTest, TheOwnersTextReplacesTheBuiltInOneUnlessItIsEmpty) {
  ASSERT_TRUE(RegSetString(kKey, "10054", "The other end hung up"));
  ASSERT_TRUE(RegSetString(kKey, "108", "User failed password"));
  // An empty text counts as none, so 10061 keeps its built-in text.
  ASSERT_TRUE(RegSetString(kKey, "10061", ""));
  EXPECT_EQ(R4SocketException(10054).ErrorText, "The other end hung up");
  EXPECT_EQ(R4SocketException(108).ErrorText, "User failed password");
  EXPECT_EQ(R4SocketException(10061).ErrorText, "Connection refused by Remote Host");
  // A text passed to the constructor is used even where the key holds one for that code.
  EXPECT_EQ(R4SocketException(10054, "given").ErrorText, "given") << "a given text stands";
}

TEST_F(SocketErrorsTest, HostnameLookupFailedTextAndItsOverride) {
  EXPECT_EQ(GetHostnameLookupFailedText("www.example.com"),
            "Host name lookup for 'www.example.com' failed");
  // The test expects %s to take the host name, %d and %n to stay as text, and the doubled percent
  // to come out single.
  ASSERT_TRUE(RegSetString(kKey, "HostnameLookupFailed", "No address for %s (%d%%)%n"));
  EXPECT_EQ(GetHostnameLookupFailedText("host"), "No address for host (%d%)%n")
      << "only the one name is filled in; other marks are shown as they stand";
}

TEST_F(SocketErrorsTest, ThrowHostLookupFailedSetsTheErrorAndThrowsItsText) {
  try {
    ThrowHostLookupFailed("nowhere");
  } catch (R4SocketException* e) {
    // The throw is by pointer, and TakeSocketException copies its code and text into a value
    // before the exception is gone.
    const SocketError error = TakeSocketException(e);
    EXPECT_EQ(error.ErrorCode, 10022);
    EXPECT_EQ(error.ErrorText, "Host name lookup for 'nowhere' failed");
    EXPECT_EQ(WSAGetLastError(), 10022);
    return;
  }
  // Reached only when the call returns without throwing, since the handler returns.
  FAIL() << "nothing was thrown";
}

// An exception that counts its deletions.
class CountedSocketException : public R4SocketException {
 public:
  CountedSocketException(int code, std::string text, int& deleted)
      : R4SocketException(code, std::move(text)), deleted_(deleted) {}
  ~CountedSocketException() override { ++deleted_; }

 private:
  // Refers to the test's counter, which must outlive the exception.
  int& deleted_;
};

TEST_F(SocketErrorsTest, TakingACaughtExceptionKeepsItsCodeAndTextAndDeletesItOnce) {
  int deleted = 0;
  try {
    // Thrown as the base pointer so the handler matches it; deletion through the base runs this
    // destructor.
    throw static_cast<R4SocketException*>(new CountedSocketException(10061, "refused", deleted));
  } catch (R4SocketException* e) {
    const SocketError error = TakeSocketException(e);
    // One right after the call shows TakeSocketException deletes the exception itself, exactly
    // once.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(error.ErrorCode, 10061);
    EXPECT_EQ(error.ErrorText, "refused");
    return;
  }
  FAIL() << "nothing was thrown";
}

}  // namespace
