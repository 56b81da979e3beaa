// The ZNP service over loopback on the fake engine: a request for the DNS service is answered
// byte for byte, two requests in one datagram get two answers, and the requests that must get
// nothing (another command, a reply, an unknown code, a short payload) get nothing, and one
// longer than the service's buffer is dropped without a log line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "access/recipient.h"
#include "framework/service_test_support.h"
#include "framework/service_manager.h"
#include "netsvc/netsvc_classes.h"
#include "netsvc/znp/znp_service.h"
#include "support/fake_engine.h"
#include "support/test_home.h"

namespace {

// A request as a client sends it: flags, id, type, then the five payload fields.
std::vector<BYTE> Request(WORD flags, WORD type, DWORD code, DWORD version, WORD tos = 1,
                          bool shortPayload = false) {
  std::vector<BYTE> m;
  auto word = [&](WORD v) { m.push_back(static_cast<BYTE>(v >> 8)); m.push_back(static_cast<BYTE>(v)); };
  auto dword = [&](DWORD v) { word(static_cast<WORD>(v >> 16)); word(static_cast<WORD>(v)); };
  word(0);  // length, set below
  word(flags);
  m.push_back(0xAB);  // id, echoed as it is
  m.push_back(0xCD);
  word(type);
  dword(0x0A0B0C0D);  // an address named in the request: not used
  word(0);
  word(tos);
  if (!shortPayload) {
    dword(code);
    dword(version);
  }
  m[0] = static_cast<BYTE>(m.size() >> 8);
  m[1] = static_cast<BYTE>(m.size());
  return m;
}

class ZNPServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterNetsvcClasses();
    FakeEngine().Accounts().DeleteAll();
    FakeEngine().Accounts().CreateBuiltIns();
    // A DNS service for the engine to point at (only its type, name, port and state count).
    dns_ = new CService;
    dns_->SetName("DNS Service");
    dns_->ServiceTypeId = kServiceTypeDNS;
    dns_->PortNumber = 53;
    FakeEngine().m_Services.Add(dns_);
    service_ = new CZNPService;
    service_->BindingOption = kBindSpecific;
    service_->SpecificBinding = "127.0.0.1";
    service_->PortNumber = 0;
    service_->AccessRight.AddRecipient(new CRecipient());
    StartEngineLogThread();
    service_->LogOptions |= kServiceLogDebug;
    service_->OpenLogFile();
    service_->Launch();
    ASSERT_EQ(service_->RunState, kServiceStarted);
    client_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(client_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  void TearDown() override {
    if (client_ >= 0) ::close(client_);
    if (service_ != nullptr) service_->Destroy();
    FakeEngine().m_Services.Remove("DNS Service");
    delete dns_;
  }
  void Send(const std::vector<BYTE>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(service_->PortNumber));
    ASSERT_EQ(::sendto(client_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next datagram within the wait, or empty.
  std::vector<BYTE> Receive(int waitMs = 2000) {
    pollfd p{client_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return {};
    std::vector<BYTE> bytes(600);
    const ssize_t got = ::recv(client_, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

  TestHome home_;
  CService* dns_ = nullptr;
  CZNPService* service_ = nullptr;
  int client_ = -1;
};

TEST_F(ZNPServiceTest, DNSRequestIsAnsweredByteForByteAndTwoInOneDatagramTwice) {
  std::vector<BYTE> expected = {0, 0, 0x00, 0x01, 0xAB, 0xCD, 0x00, 0x01,
                                0x00, 0x00, 0x02, 0x02,  // service code
                                0x00, 0x00, 0x00, 0x07,  // version, as asked
                                0x7F, 0x00, 0x00, 0x01,  // the engine's address
                                0x00, 0x35,              // the DNS service's port
                                0x01};                   // priority
  for (char c : std::string("FAKEENGINE")) expected.push_back(static_cast<BYTE>(c));
  expected.push_back(0);
  for (char c : std::string("DNS Service")) expected.push_back(static_cast<BYTE>(c));
  expected.push_back(0);
  expected[1] = static_cast<BYTE>(expected.size());

  Send(Request(0x100, 1, 0x202, 7));
  EXPECT_EQ(Receive(), expected);

  std::vector<BYTE> two = Request(0x200, 1, 0x202, 7);  // a wrong version is still answered
  const std::vector<BYTE> second = Request(0x100, 1, 0x202, 7);
  two.insert(two.end(), second.begin(), second.end());
  Send(two);
  EXPECT_EQ(Receive(), expected);
  EXPECT_EQ(Receive(), expected);
}

TEST_F(ZNPServiceTest, RequestsThatGetNoAnswer) {
  const std::vector<std::vector<BYTE>> silent = {
      Request(0x101, 1, 0x202, 7),                 // a reply, not a request
      Request(0x100, 2, 0x202, 7),                 // another command
      Request(0x100, 1, 3, 7),                     // a code no service has
      Request(0x100, 1, 0x202, 7, 2),              // another type of service
      Request(0x100, 1, 0x202, 7, 1, true),        // too short for its fields
      std::vector<BYTE>{0x00, 0x05, 1, 2, 3},      // a length no message has
      std::vector<BYTE>{0x01, 0x00, 0, 1, 0, 0},   // the start of a longer one
  };
  for (const auto& request : silent) Send(request);
  EXPECT_TRUE(Receive(500).empty());
  // The service still answers afterwards; the unfinished piece was not joined to this one.
  Send(Request(0x100, 1, 0x202, 7));
  EXPECT_FALSE(Receive().empty());
}

TEST_F(ZNPServiceTest, ADatagramLongerThanTheBufferIsDroppedWithoutALogLine) {
  // A whole request with more bytes after it than the buffer holds: not answered.
  std::vector<BYTE> longer = Request(0x100, 1, 0x202, 7);
  longer.resize(CZNPService::kReceiveBufferSize + 1);
  Send(longer);
  Send(Request(0x100, 1, 0x202, 7));
  EXPECT_FALSE(Receive().empty()) << "the service goes on";
  EXPECT_TRUE(Receive(300).empty());
  // The answered request's line comes after anything the long datagram could have written.
  ASSERT_TRUE(WaitForServiceLog(*service_, "Request processed"));
  for (const std::string& line : LogBodies(*service_))
    EXPECT_EQ(line.find("Caught"), std::string::npos) << line;
}

TEST(ZNPDelay, GrowsWithPriorityAndDelayRange) {
  CZNPService service;
  EXPECT_EQ(service.DelayFor(1023), 0u);
  service.Priority = 3;
  EXPECT_EQ(service.DelayFor(1023), 2046u);
  service.Priority = 1;
  service.DelayRange = 2;
  EXPECT_EQ(service.DelayFor(1023), 2046u);
}

}  // namespace
