// The back-off of failed logins per client address, on a clock the test moves: when the turns
// come, how the delay grows and is forgotten, and that the table stays bounded.
#include "net/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class LoginThrottleTest : public ::testing::Test {
 protected:
  CLoginThrottle Throttle(CLoginThrottle::Policy policy = {}) {
    return CLoginThrottle(policy, [this] { return now_; });
  }
  static void FailTimes(CLoginThrottle& throttle, const std::string& address, int times) {
    for (int n = 0; n < times; ++n) throttle.Failed(address);
  }

  DWORD now_ = 5000;
};

TEST_F(LoginThrottleTest, DelayBeginsAfterTheFreeFailuresAndDoublesUpToTheCap) {
  CLoginThrottle throttle = Throttle();
  // failures in a row -> the delay between the address's logins, and whether that failure
  // began or lengthened it (the moment that is logged)
  struct Step {
    DWORD delay;
    bool logged;
  };
  const Step steps[] = {{0, false},    {0, false},    {1000, true}, {2000, true},
                        {4000, true},  {8000, true},  {8000, false}, {8000, false}};
  for (size_t n = 0; n < std::size(steps); ++n) {
    EXPECT_EQ(throttle.Failed("10.0.0.1") != 0, steps[n].logged) << "failure " << n + 1;
    EXPECT_EQ(throttle.DelayOf("10.0.0.1"), steps[n].delay) << "failure " << n + 1;
  }
  // Another address has nothing to wait for; a success forgets the failures.
  EXPECT_EQ(throttle.Admit("10.0.0.2").waitMs, 0u);
  throttle.Succeeded("10.0.0.1");
  EXPECT_EQ(throttle.DelayOf("10.0.0.1"), 0u);
  EXPECT_EQ(throttle.Admit("10.0.0.1").waitMs, 0u);
}

TEST_F(LoginThrottleTest, LoginsOfASlowedAddressTakeTurnsHoweverManyComeAtOnce) {
  CLoginThrottle throttle = Throttle();
  FailTimes(throttle, "10.0.0.1", 2);
  EXPECT_EQ(throttle.Admit("10.0.0.1").waitMs, 0u);  // not slowed yet
  throttle.Failed("10.0.0.1");                        // the third: 1 s from now
  now_ += 300;
  // Four logins at once: each one's turn a second after the one before.
  for (DWORD expected : {700u, 1700u, 2700u, 3700u}) {
    const CLoginThrottle::Turn turn = throttle.Admit("10.0.0.1");
    EXPECT_TRUE(turn.given);
    EXPECT_EQ(turn.waitMs, expected);
  }
  EXPECT_EQ(throttle.Admit("10.0.0.2").waitMs, 0u);
  // Once its turn has come, a login waits no more.
  now_ += 10000;
  EXPECT_EQ(throttle.Admit("10.0.0.1").waitMs, 0u);
}

TEST_F(LoginThrottleTest, WaitOfTellsTheNextTurnWithoutBookingOne) {
  CLoginThrottle throttle = Throttle();
  EXPECT_EQ(throttle.WaitOf("10.0.0.1"), 0u);
  FailTimes(throttle, "10.0.0.1", 3);  // slowed: the next turn 1 s from now
  now_ += 400;
  // Asking again and again moves nothing: each time the same turn, nearer by the time passed.
  EXPECT_EQ(throttle.WaitOf("10.0.0.1"), 600u);
  EXPECT_EQ(throttle.WaitOf("10.0.0.1"), 600u);
  now_ += 600;
  EXPECT_EQ(throttle.WaitOf("10.0.0.1"), 0u);
  // A login admitted at its turn books the one after it.
  EXPECT_EQ(throttle.Admit("10.0.0.1").waitMs, 0u);
  EXPECT_EQ(throttle.WaitOf("10.0.0.1"), 1000u);
  EXPECT_EQ(throttle.WaitOf("10.0.0.2"), 0u);
}

TEST_F(LoginThrottleTest, TurnTooFarAheadIsNotGiven) {
  CLoginThrottle::Policy policy;
  policy.maxWaitMs = 2500;
  CLoginThrottle throttle = Throttle(policy);
  FailTimes(throttle, "10.0.0.1", 3);
  for (DWORD expected : {1000u, 2000u}) EXPECT_EQ(throttle.Admit("10.0.0.1").waitMs, expected);
  EXPECT_FALSE(throttle.Admit("10.0.0.1").given);
  EXPECT_TRUE(throttle.Admit("10.0.0.2").given);
}

TEST_F(LoginThrottleTest, AnAddressIsForgottenLongAfterItsLastFailure) {
  CLoginThrottle::Policy policy;
  policy.forgetAfterMs = 60000;
  CLoginThrottle throttle = Throttle(policy);
  FailTimes(throttle, "10.0.0.1", 5);
  now_ += 59000;
  EXPECT_EQ(throttle.DelayOf("10.0.0.1"), 4000u);
  now_ += 2000;
  EXPECT_EQ(throttle.DelayOf("10.0.0.1"), 0u);
  EXPECT_EQ(throttle.Admit("10.0.0.1").waitMs, 0u);
  // Counted afresh: one failure is free again.
  EXPECT_EQ(throttle.Failed("10.0.0.1"), 0u);
  EXPECT_EQ(throttle.DelayOf("10.0.0.1"), 0u);
}

TEST_F(LoginThrottleTest, TableStaysBoundedAndKeepsTheLatestFailures) {
  CLoginThrottle::Policy policy;
  policy.maxAddresses = 64;
  CLoginThrottle throttle = Throttle(policy);
  FailTimes(throttle, "10.9.9.9", 3);
  for (int n = 0; n < 1000; ++n) {
    now_ += 10;
    throttle.Failed("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256));
  }
  EXPECT_LE(throttle.AddressCount(), 64u);
  EXPECT_EQ(throttle.DelayOf("10.9.9.9"), 0u);  // failed longest ago: made room
  FailTimes(throttle, "10.1.3.231", 2);          // the latest one is still counted
  EXPECT_EQ(throttle.DelayOf("10.1.3.231"), 1000u);
}

TEST_F(LoginThrottleTest, TurnsAreCountedAcrossTheTickWrap) {
  now_ = 0xFFFFFF00;
  CLoginThrottle throttle = Throttle();
  FailTimes(throttle, "10.0.0.1", 3);
  now_ += 0x200;  // past the wrap
  EXPECT_EQ(throttle.Admit("10.0.0.1").waitMs, 1000u - 0x200);
}

}  // namespace
