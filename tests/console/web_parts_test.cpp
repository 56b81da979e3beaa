// The web console's parts that need no engine: the bounded event queue, the request body's
// reading, the events made of notifications, the sign-in guard on a clock the test moves, and
// the options the server refuses to run with.
#include <gtest/gtest.h>

#include <string>

#include "access/user.h"
#include "admin/dialer.h"
#include "admin/dialer_profile.h"
#include "console/web/web_events.h"
#include "console/web/web_json.h"
#include "console/web/web_server.h"
#include "console/web/web_signin_guard.h"

namespace {

using Json = nlohmann::ordered_json;

std::vector<std::string> NamesOf(const std::vector<WebEvent>& events) {
  std::vector<std::string> names;
  for (const WebEvent& event : events) names.push_back(event.name);
  return names;
}

// Four pushes against a bound of three events: the expected result is that the queued events are
// thrown away, a single "resync" takes their place, and only "d" is kept after it. The byte count
// then reads zero once everything is taken.
TEST(WebEventQueueTest, PastItsBoundTheQueueIsDroppedForOneResync) {
  CWebEventQueue queue({3, 1000});
  for (const char* name : {"a", "b", "c", "d"}) queue.Push({name, "{}"});
  std::vector<WebEvent> events;
  ASSERT_TRUE(queue.Take(events, 0));
  EXPECT_EQ(NamesOf(events), (std::vector<std::string>{"resync", "d"}));
  EXPECT_EQ(queue.Resyncs(), 1u);
  EXPECT_EQ(queue.QueuedBytes(), 0u);

  // The bytes bound the same way; an event bigger than the whole bound is lost in the resync.
  CWebEventQueue small({100, 64});
  // Here 40 bytes of data fit within 64, but together with "b" they do not. "huge" alone carries
  // 200 bytes, more than the whole bound, so the only thing expected back is the resync.
  small.Push({"a", std::string(40, 'x')});
  small.Push({"b", std::string(40, 'x')});
  small.Push({"huge", std::string(200, 'x')});
  ASSERT_TRUE(small.Take(events, 0));
  EXPECT_EQ(NamesOf(events), (std::vector<std::string>{"resync"}));
  EXPECT_LE(small.QueuedBytes(), 64u);
}

// The "ended" event is queued behind what was already there, so a browser still gets the earlier
// events first.
TEST(WebEventQueueTest, EndComesAfterTheQueuedEventsAndThenTheStreamIsOver) {
  CWebEventQueue queue;
  queue.Push({"a", "{}"});
  queue.End("signed out");
  // A push after End must not appear. The expected list stops at "ended".
  queue.Push({"late", "{}"});
  std::vector<WebEvent> events;
  ASSERT_TRUE(queue.Take(events, 0));
  ASSERT_EQ(NamesOf(events), (std::vector<std::string>{"a", "ended"}));
  EXPECT_EQ(Json::parse(events[1].data)["error"], "signed out");
  // Once the "ended" event has been handed out, Take returns false, and callers use that to stop
  // reading.
  EXPECT_FALSE(queue.Take(events, 0));
  // A quiet stream's wait ends with nothing taken.
  CWebEventQueue quiet;
  // Take returns true with an empty list when the wait passes with nothing queued, so true alone
  // does not mean events arrived.
  EXPECT_TRUE(quiet.Take(events, 10));
  EXPECT_TRUE(events.empty());
}

TEST(WebEventQueueTest, EventsGoOnTheWireAsServerSentEvents) {
  EXPECT_EQ(FormatServerSentEvent({"message", "{\"a\":1}"}), "event: message\ndata: {\"a\":1}\n\n");
  // Each line of a multi-line payload gets its own "data:" prefix, as Server-Sent Events require.
  // The blank line closes the event.
  EXPECT_EQ(FormatServerSentEvent({"x", "one\ntwo"}), "event: x\ndata: one\ndata: two\n\n");
}

TEST(WebJsonTest, RequestBodiesReadAsOneObjectOrSayWhyNot) {
  // Forty nested arrays go past the parser's depth limit. The brackets inside the second case's
  // string are text and add no nesting.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  const struct {
    std::string body;
    bool good;
    const char* words;
  } kCases[] = {
      {"{\"user\": \"a\"}", true, ""},
      {"{\"text\": \"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"}", true, ""},
      {"", false, "not JSON"},
      {"{\"user\": ", false, "not JSON"},
      {"\"text\"", false, "must be a JSON object"},
      {"[]", false, "must be a JSON object"},
      {"{\"a\": " + deep + "}", false, "nested too deeply"},
      {"{\"a\": \"\xff\xfe\"}", false, "not JSON"},
  };
  // Good cases expect an empty phrase, and find("") matches at 0, so for them only the return
  // value is really checked.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body);
    Json object;
    std::string why;
    EXPECT_EQ(ParseRequestObject(c.body, object, why), c.good);
    EXPECT_NE(why.find(c.words), std::string::npos) << why;
  }
}

TEST(WebJsonTest, KeysAreReadWithTheirTypeAndSettingsApplyWithoutPasswords) {
  // "groups" holds a number beside a text, and "settings" is an array, so the list read and the
  // object read below are both expected to fail.
  const Json body = Json::parse(R"({"Name": "bob", "n": 3, "groups": ["a", 1], "settings": []})");
  std::string text, why;
  EXPECT_TRUE(ReadTextKey(body, "Name", true, text, why));
  EXPECT_EQ(text, "bob");
  EXPECT_FALSE(ReadTextKey(body, "n", true, text, why));
  EXPECT_EQ(why, "\"n\" must be a text");
  EXPECT_FALSE(ReadTextKey(body, "missing", true, text, why));
  EXPECT_EQ(why, "\"missing\" is missing");
  // With the key not required, a missing key is a success.
  EXPECT_TRUE(ReadTextKey(body, "missing", false, text, why));
  std::vector<std::string> list;
  bool present = false;
  EXPECT_FALSE(ReadTextListKey(body, "groups", list, present, why));
  Json settings;
  EXPECT_FALSE(ReadObjectKey(body, "settings", settings, why));

  CUser user("bob", "Bob", "pw", "");
  // A password in the settings is refused outright, and the user keeps the old one.
  EXPECT_FALSE(ApplyRequestSettings(Json{{"Password", "x"}}, user, why));
  EXPECT_EQ(user.Password, "pw");
  // An unknown key fails the whole change, and the reason names the misspelled key so the caller
  // can find it.
  EXPECT_FALSE(ApplyRequestSettings(Json{{"RealNmae", "x"}}, user, why));
  EXPECT_NE(why.find("RealNmae"), std::string::npos) << why;
  EXPECT_TRUE(ApplyRequestSettings(Json{{"RealName", "Robert"}}, user, why)) << why;
  EXPECT_EQ(user.RealName, "Robert");
  Json shown;
  // The shown form leaves the password out even though the user has one.
  ASSERT_TRUE(ShownObjectJson(user, shown, why));
  EXPECT_FALSE(shown.contains("Password"));
  EXPECT_EQ(shown["RealName"], "Robert");
  // Bytes that are not UTF-8 do not stop an answer.
  EXPECT_EQ(WebJsonText(Json{{"a", std::string("\xff")}}), "{\"a\":\"\xef\xbf\xbd\"}");
}

// A dial-up profile's password is a subkey's: it is shown nowhere (the overview shows the whole
// dialer) and refused in a change.
TEST(WebJsonTest, ADialUpProfilesPasswordIsNeitherShownNorTaken) {
  CDialer dialer;
  ProfilePtr profile = dialer.NewProfile("Provider");
  profile->Password = "scrambled";
  dialer.AddProfile(profile);
  Json shown;
  std::string why;
  ASSERT_TRUE(ShownObjectJson(dialer, shown, why)) << why;
  EXPECT_EQ(shown.dump().find("scrambled"), std::string::npos) << shown;
  EXPECT_EQ(shown.dump().find("\"Password\""), std::string::npos) << shown;
  // The profile password is refused even when nested under Profiles, and the stored value stays as
  // it was.
  EXPECT_FALSE(ApplyRequestSettings(
      Json{{"Profiles", Json{{"Provider", Json{{"Password", "other"}}}}}}, dialer, why));
  EXPECT_EQ(dialer.FindProfile("Provider")->Password, "scrambled");
}

TEST(WebEventsTest, NotificationsBecomeNamedEventsWithTheirTexts) {
  // Codes with no name of their own fall back to the generic "notification".
  EXPECT_EQ(WebEventName(74), "session-started");
  EXPECT_EQ(WebEventName(63), "dial-up-state");
  EXPECT_EQ(WebEventName(90), "message-box");
  EXPECT_EQ(WebEventName(999), "notification");

  ConsoleNotification ended;
  ended.code = 76;
  ended.text1 = "10.0.0.5";
  ended.text2 = "12";
  // The fourth number is 4294967296, one past the 32-bit range, so the check below shows traffic
  // is kept at 64 bits.
  ended.text3 = "100 200 300 4294967296";
  WebEvent event = NotificationEvent(ended);
  EXPECT_EQ(event.name, "session-ended");
  Json data = Json::parse(event.data);
  EXPECT_EQ(data["text1"], "10.0.0.5");
  EXPECT_EQ(data["traffic"]["fromServer"], 4294967296ull);
  // Texts that are no traffic, and a record that does not decode, leave those parts out.
  ended.text3 = "100 x";
  ended.code = 76;
  EXPECT_FALSE(Json::parse(NotificationEvent(ended).data).contains("traffic"));
  ConsoleNotification started;
  started.code = 74;
  // This object pair does not decode into a record, so "record" is absent while the code is still
  // reported.
  started.objects.push_back({1, 2});
  data = Json::parse(NotificationEvent(started).data);
  EXPECT_EQ(data["code"], 74);
  EXPECT_FALSE(data.contains("record"));
}

class WebSignInGuardTest : public ::testing::Test {
 protected:
  // The guard reads its time from now_ through this lambda, so a test moves the clock by changing
  // now_. The lambda captures this, so a guard must not outlive the fixture.
  CWebSignInGuard Guard(WebSignInPolicy policy = {}) {
    return CWebSignInGuard(policy, [this] { return now_; });
  }
  DWORD now_ = 1000;
};

TEST_F(WebSignInGuardTest, WrongPasswordsSlowTheAddressMoreEachTime) {
  CWebSignInGuard guard = Guard();
  DWORD retry = 0;
  // The first two wrong passwords from one address meet no wait.
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(guard.Begin("10.0.0.1", retry));
    guard.Finish("10.0.0.1", CWebSignInGuard::Outcome::kWrongPassword);
  }
  // The third waits 1 s, the next 2 s; another address never waits.
  EXPECT_FALSE(guard.Begin("10.0.0.1", retry));
  EXPECT_EQ(retry, 1000u);
  EXPECT_TRUE(guard.Begin("10.0.0.2", retry));
  guard.Finish("10.0.0.2", CWebSignInGuard::Outcome::kSucceeded);
  // Adding exactly the 1000 reported as the retry is enough to let the address in again.
  now_ += 1000;
  ASSERT_TRUE(guard.Begin("10.0.0.1", retry));
  guard.Finish("10.0.0.1", CWebSignInGuard::Outcome::kWrongPassword);
  // After another wrong password the wait doubles, from 1000 to 2000.
  EXPECT_FALSE(guard.Begin("10.0.0.1", retry));
  EXPECT_EQ(retry, 2000u);
  // The engine unreachable is no wrong guess; a success forgets the guesses.
  now_ += 2000;
  ASSERT_TRUE(guard.Begin("10.0.0.1", retry));
  guard.Finish("10.0.0.1", CWebSignInGuard::Outcome::kSucceeded);
  // After the success the address gets straight in, with no wait left over from its wrong guesses.
  EXPECT_TRUE(guard.Begin("10.0.0.1", retry));
}

TEST_F(WebSignInGuardTest, OneSignInPerAddressAndAFewInAllAreUnderWay) {
  WebSignInPolicy policy;
  policy.maxUnderWay = 2;
  CWebSignInGuard guard = Guard(policy);
  DWORD retry = 0;
  ASSERT_TRUE(guard.Begin("10.0.0.1", retry));
  // A second sign-in from an address whose first has not finished is refused with a 1000 retry.
  EXPECT_FALSE(guard.Begin("10.0.0.1", retry));
  EXPECT_EQ(retry, 1000u);
  ASSERT_TRUE(guard.Begin("10.0.0.2", retry));
  // Two sign-ins are already under way, which is the policy's limit, so a third address is refused
  // too.
  EXPECT_FALSE(guard.Begin("10.0.0.3", retry));
  // kNotCounted ends the sign-in and frees its place without counting as a wrong guess.
  guard.Finish("10.0.0.1", CWebSignInGuard::Outcome::kNotCounted);
  EXPECT_TRUE(guard.Begin("10.0.0.3", retry));
}

TEST(WebConsoleOptionsTest, BeyondLoopbackOnlyWithTlsOrInsecureHttp) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("127.1.2.3"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1.example"));
  EXPECT_FALSE(IsLoopbackHost("192.168.1.1"));
  const struct {
    const char* host;
    const char* cert;
    const char* key;
    bool insecure;
    bool good;
  } kCases[] = {
      {"127.0.0.1", "", "", false, true},        {"0.0.0.0", "", "", false, false},
      {"0.0.0.0", "", "", true, true},           {"0.0.0.0", "c.pem", "k.pem", false, true},
      {"127.0.0.1", "c.pem", "", false, false},  {"127.0.0.1", "", "k.pem", false, false},
  };
  // Outside loopback the server needs either both TLS files or insecureHttp. A certificate without
  // its key, or a key without its certificate, is refused even on loopback.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host + std::string(" ") + c.cert + " " + c.key);
    WebConsoleOptions options;
    options.listenHost = c.host;
    options.tlsCertFile = c.cert;
    options.tlsKeyFile = c.key;
    options.insecureHttp = c.insecure;
    std::string why;
    EXPECT_EQ(CheckWebConsoleOptions(options, why), c.good) << why;
  }
}

}  // namespace
