// The service base: its settings in the registry and in the console's transfer, its names, the
// outgoing-interface rotation, its listeners by binding option with their log lines, and the
// auto binding and validation against the engine's interface list.
// The system's socket headers (through service_test_support.h) come before the engine's,
// which define the same flags.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "framework/service.h"

#include <memory>
#include <string>
#include <vector>

#include "access/recipient.h"
#include "engine/registry_helpers.h"
#include "framework/archive.h"
#include "framework/service_test_support.h"
#include "framework/tcp_service.h"
#include "framework/two_end_udp_service.h"
#include "support/test_home.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture for the service base tests; each test gets its own TestHome member, built before SetUp
// runs and destroyed after the test, so registry keys and log files written by one test do not
// reach the next.
class ServiceTest : public ::testing::Test {
 protected:
  // PrepareServiceTest runs here rather than in the constructor, so it comes after home_ has been
  // built.
  void SetUp() override {
    PrepareServiceTest();
  }

  // A TCP service (the base opens no sockets of its own type) with its log open.
  std::unique_ptr<CTCPService> MakeService(const std::string& name) {
    auto service = std::make_unique<CTCPService>();
    // SetName refuses a name that fails IsValidServiceName and keeps the old one, so callers must
    // pass a valid name.
    service->SetName(name);
    // If the log folder cannot be made, this turns LoggingEnabled off and leaves GetLogFile empty
    // instead of failing (see ALogFolderThatCannotBeMadeTurnsLoggingOff).
    service->OpenLogFile();
    return service;
  }

  TestHome home_;
};

// --- Names ---------------------------------------------------------------------------------------

TEST_F(ServiceTest, NamesThatWouldLeaveTheServicesKeyAreRefused) {
  // A name and whether it may be a service key: a leading dot, "..", a backslash, a slash or an
  // embedded NUL is refused, and inner dots as in "x..y" are accepted.
  struct Case {
    std::string name;
    BOOL valid;
  } cases[] = {
      {"WWW Proxy server", TRUE}, {"a.b", TRUE},         {"x..y", TRUE},
      {"", FALSE},                {"..", FALSE},         {".hidden", FALSE},
      {"a\\b", FALSE},            {"..\\Settings", FALSE}, {"a/b", FALSE},
      {std::string("a\0b", 3), FALSE},
  };
  // Each name goes through both IsValidServiceName and SetName, which must agree; a refused name
  // leaves "Old" in place. The three-character std::string keeps the NUL in "a\0b", which a plain
  // literal would cut after "a".
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, IsValidServiceName(c.name)) << c.name;
    // A fresh service per case, so a name accepted in one case cannot stand in for "Old" in the
    // next.
    CService service;
    service.Name = "Old";
    EXPECT_EQ(c.valid, service.SetName(c.name)) << c.name;
    EXPECT_EQ(c.valid ? c.name : "Old", service.Name);
  }
  // Service keys are built by prefixing "Services\\" to the name.
  EXPECT_EQ("Services\\WWW", ServiceKeyPath("WWW"));
}

TEST_F(ServiceTest, ANameThatCannotBeAKeyIsNotTakenFromTheRegistryOrAConsole) {
  RegSetString("Services\\Bad", "Name", "..\\Settings");
  CService loaded;
  loaded.Name = "Default";
  // The stored "..\\Settings" is refused, so the name set before the load is kept.
  loaded.LoadSettings("Services\\Bad");
  EXPECT_EQ("Default", loaded.Name);

  CService sent;
  sent.Name = "a/b";  // as a console might send it
  std::vector<BYTE> bytes;
  {
    // The inner scope ends the storing archive before the bytes are read back.
    CArchive ar = CArchive::ForStoring(bytes);
    sent.Serialize(ar);
  }
  CService received;
  received.Name = "Kept";
  CArchive in = CArchive::ForLoading(bytes);
  received.Serialize(in);
  EXPECT_EQ("Kept", received.Name);
  // The refused name is still read out of the archive, so the fields after it stay in step and
  // every byte is used.
  EXPECT_EQ(0u, in.GetBytesLeft());
}

// --- Settings ------------------------------------------------------------------------------------

// Every field away from its default, so that a value saved or loaded under the wrong name or
// not at all shows.
void FillService(CTCPService& s) {
  s.Name = "Mapping 25";
  s.Description = "SMTP to the provider";
  s.PortNumber = 2525;
  s.Enabled = FALSE;
  s.TimeOutSessions = FALSE;
  s.SessionTimeout = 77;
  s.NonProxyRequestAction = 1;
  s.NonProxyRequestHost = "intranet";
  s.NonProxyRequestPort = 8080;
  s.LoggingEnabled = FALSE;
  s.LogOptions = 0x2C1;
  s.LimitSessions = TRUE;
  s.SessionLimit = 9;
  s.BindingOption = kBindPerInterface;
  s.SpecificBinding = "10.0.0.1";
  s.ReuseAddr = TRUE;
  // Bindings of two types, so the check of the loaded Provider binding's type can tell a saved
  // type from a default one.
  s.AddBinding(new CBinding(INTERFACE_TYPE_LOOPBACK, "127.0.0.1"));
  s.AddBinding(new CBinding(INTERFACE_TYPE_DIALUP, "Provider"));
  s.InterfaceMethod = kInterfaceRotate;
  s.ConfiguredInterface = CInterface(INTERFACE_TYPE_DIALUP, "Backup line");
  s.AddInterface(new CInterface(INTERFACE_TYPE_ADDRESS, "192.168.1.2"));
  s.AddInterface(new CInterface(INTERFACE_TYPE_ADDRESS, "192.168.1.3"));
  s.AccessRight.AddRecipientCopy("Staff");
  s.ConnectMethod = kConnectSOCKS4;
  s.ProxyServer = "socks.example";
  s.ProxyPort = 1080;
  s.SOCKS4Password = "gateway";
  s.BypassProxyOnLocal = TRUE;
  s.MaxSessionsPerClient = 12;
}

// Binding names in the map's own iteration order; expected lists below are written in that order.
std::vector<std::string> BindingNames(CService& s) {
  std::vector<std::string> names;
  for (const auto& [name, pObject] : s.Bindings) names.push_back(name);
  return names;
}

// Interfaces holds CInterface objects as CObject pointers; their names come out in list order.
std::vector<std::string> InterfaceNames(CService& s) {
  std::vector<std::string> names;
  for (CObject* pObject : s.Interfaces) names.push_back(static_cast<CInterface*>(pObject)->InterfaceName);
  return names;
}

// Compares each field FillService sets, apart from MaxSessionsPerClient; the access right is
// compared only by its recipient count.
void ExpectSameSettings(CTCPService& a, CTCPService& b) {
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Description, b.Description);
  EXPECT_EQ(a.PortNumber, b.PortNumber);
  EXPECT_EQ(a.Enabled, b.Enabled);
  EXPECT_EQ(a.TimeOutSessions, b.TimeOutSessions);
  EXPECT_EQ(a.SessionTimeout, b.SessionTimeout);
  EXPECT_EQ(a.NonProxyRequestAction, b.NonProxyRequestAction);
  EXPECT_EQ(a.NonProxyRequestHost, b.NonProxyRequestHost);
  EXPECT_EQ(a.NonProxyRequestPort, b.NonProxyRequestPort);
  EXPECT_EQ(a.LoggingEnabled, b.LoggingEnabled);
  EXPECT_EQ(a.LogOptions, b.LogOptions);
  EXPECT_EQ(a.LimitSessions, b.LimitSessions);
  EXPECT_EQ(a.SessionLimit, b.SessionLimit);
  EXPECT_EQ(a.BindingOption, b.BindingOption);
  EXPECT_EQ(a.SpecificBinding, b.SpecificBinding);
  EXPECT_EQ(a.ReuseAddr, b.ReuseAddr);
  EXPECT_EQ(BindingNames(a), BindingNames(b));
  CObject* pDialUp = nullptr;
  // An ASSERT here returns from this helper only, and the test's other checks still run.
  ASSERT_TRUE(b.Bindings.Lookup("Provider", pDialUp));
  EXPECT_EQ(INTERFACE_TYPE_DIALUP, static_cast<CBinding*>(pDialUp)->BindingInterface.InterfaceType);
  EXPECT_EQ(a.InterfaceMethod, b.InterfaceMethod);
  EXPECT_EQ(a.ConfiguredInterface.InterfaceType, b.ConfiguredInterface.InterfaceType);
  EXPECT_EQ(a.ConfiguredInterface.InterfaceName, b.ConfiguredInterface.InterfaceName);
  EXPECT_EQ(InterfaceNames(a), InterfaceNames(b));
  EXPECT_EQ(1u, b.AccessRight.Recipients.GetCount());
  EXPECT_EQ(a.ConnectMethod, b.ConnectMethod);
  EXPECT_EQ(a.ProxyServer, b.ProxyServer);
  EXPECT_EQ(a.ProxyPort, b.ProxyPort);
  EXPECT_EQ(a.SOCKS4Password, b.SOCKS4Password);
  EXPECT_EQ(a.BypassProxyOnLocal, b.BypassProxyOnLocal);
}

TEST_F(ServiceTest, SettingsRoundTripThroughTheRegistryUnderTheirNames) {
  CTCPService saved;
  FillService(saved);
  // Writes every field under the service's key, plus lists of bindings, interfaces and access
  // rights in subkeys.
  saved.SaveSettings("Services\\Mapping 25");

  const char* key = "Services\\Mapping 25";
  // ServiceType holds the class name, which the service manager uses to re-create the right class
  // on load.
  EXPECT_EQ("CTCPService", RegGetString(key, "ServiceType", ""));
  EXPECT_EQ(77u, RegGetInt(key, "SessionTimeout", 0));
  EXPECT_EQ(1080u, RegGetInt(key, "ProxyPort", 0));
  EXPECT_EQ(12u, RegGetInt(key, "MaxSessionsPerClient", 0));
  EXPECT_EQ("Backup line", RegGetString(key, "InterfaceName", ""));  // ConfiguredInterface
  EXPECT_EQ(2u, RegGetInt("Services\\Mapping 25\\Bindings\\Provider", "InterfaceType", 0));
  EXPECT_EQ(std::vector<std::string>({"192.168.1.2", "192.168.1.3"}),
            RegGetSubKeyNames("Services\\Mapping 25\\Interfaces"));
  // The access right's description is saved though FillService never sets it, so it comes from the
  // access right's own defaults.
  EXPECT_EQ("Users can access this service",
            RegGetString("Services\\Mapping 25\\AccessRights", "Description", ""));

  CTCPService loaded;
  // With a settings version present, LoadSettings skips the upgrade of older keys, which would
  // otherwise rewrite this key's values.
  RegSetInt("Settings", "Version", 0x300);
  loaded.LoadSettings(key);
  ExpectSameSettings(saved, loaded);
  EXPECT_EQ(12u, loaded.MaxSessionsPerClient);  // the registry's alone: consoles do not carry it

  // A save replaces the lists below the key: a binding that is gone does not come back.
  saved.RemoveBinding("Provider");
  saved.SaveSettings(key);
  EXPECT_EQ(std::vector<std::string>({"127.0.0.1"}), RegGetSubKeyNames("Services\\Mapping 25\\Bindings"));
}

TEST_F(ServiceTest, MissingValuesTakeTheRegistryDefaultsWhichDifferFromTheConstructors) {
  // The constructor's values, set apart from the registry defaults checked below: for example
  // SessionTimeout is 60 here but 180 after a load of a key without it.
  CService constructed;
  EXPECT_EQ(60u, constructed.SessionTimeout);
  EXPECT_EQ(5u, constructed.SessionLimit);
  EXPECT_EQ(219u, constructed.LogOptions);
  EXPECT_EQ(kInterfaceAny, constructed.InterfaceMethod);
  EXPECT_EQ("0.0.0.0", constructed.ConfiguredInterface.InterfaceName);
  EXPECT_EQ(RightStartStop, constructed.StartStopRight.RightType);
  EXPECT_EQ("Users can modify this service", constructed.EditRight.Description);

  // The version stops the older-key upgrade, so the sparse key is read as it stands.
  RegSetInt("Settings", "Version", 0x300);
  // A key holding only PortNumber, so every other field takes its registry default.
  RegSetInt("Services\\Sparse", "PortNumber", 8000);
  CService loaded;
  loaded.LoadSettings("Services\\Sparse");
  EXPECT_EQ(180u, loaded.SessionTimeout);
  // A missing SessionLimit loads as 0, not the constructor's 5.
  EXPECT_EQ(0u, loaded.SessionLimit);
  EXPECT_EQ(8000u, loaded.NonProxyRequestPort);  // the port just read
  EXPECT_TRUE(loaded.Enabled);
  EXPECT_TRUE(loaded.TimeOutSessions);
  EXPECT_TRUE(loaded.LoggingEnabled);
  EXPECT_EQ(219u, loaded.LogOptions);
  EXPECT_EQ(RightAccess, loaded.AccessRight.RightType);
  EXPECT_EQ("Users can access this service", loaded.AccessRight.Description);
  EXPECT_EQ(INTERFACE_TYPE_ADDRESS, loaded.ConfiguredInterface.InterfaceType);
  EXPECT_EQ("", loaded.ConfiguredInterface.InterfaceName);
}

// The limits on sessions are on by default, in a new service and in a key without them, and a
// value of 0 lifts each.
TEST_F(ServiceTest, SessionLimitsHaveSafeDefaultsAndZeroLiftsThem) {
  RegSetInt("Settings", "Version", 0x300);
  RegSetInt("Services\\Sparse", "PortNumber", 8000);
  CTCPService tcp;
  EXPECT_EQ(256u, tcp.MaxSessionsPerClient);
  // Set away from the default, so the load below must write 256 back rather than leave 7.
  tcp.MaxSessionsPerClient = 7;
  tcp.LoadSettings("Services\\Sparse");
  EXPECT_EQ(256u, tcp.MaxSessionsPerClient);
  CTwoEndUDPService udp;
  EXPECT_EQ(256u, udp.MaxSessions);
  EXPECT_EQ(64u, udp.MaxSessionsPerClient);
  // Both UDP limits set to 7 for the same reason: a load of a key without them must restore 256
  // and 64.
  udp.MaxSessions = udp.MaxSessionsPerClient = 7;
  udp.LoadSettings("Services\\Sparse");
  EXPECT_EQ(256u, udp.MaxSessions);
  EXPECT_EQ(64u, udp.MaxSessionsPerClient);

  // Stored zeros are taken as they are and not replaced by the defaults.
  RegSetInt("Services\\Sparse", "MaxSessions", 0);
  RegSetInt("Services\\Sparse", "MaxSessionsPerClient", 0);
  tcp.LoadSettings("Services\\Sparse");
  udp.LoadSettings("Services\\Sparse");
  EXPECT_EQ(0u, tcp.MaxSessionsPerClient);
  EXPECT_EQ(0u, udp.MaxSessions);
  EXPECT_EQ(0u, udp.MaxSessionsPerClient);

  udp.MaxSessions = 300;
  udp.MaxSessionsPerClient = 30;
  // A save writes both UDP limits under their own names, read back below as 300 and 30.
  udp.SaveSettings("Services\\Relay");
  EXPECT_EQ(300u, RegGetInt("Services\\Relay", "MaxSessions", 0));
  EXPECT_EQ(30u, RegGetInt("Services\\Relay", "MaxSessionsPerClient", 0));
}

TEST_F(ServiceTest, OlderKeysAreUpgradedOnceWhileTheSettingsHaveNoVersion) {
  struct Case {
    const char* address;
    DWORD specified;
    DWORD option;
    const char* binding;
  } cases[] = {
      {"10.0.0.1", 1, kBindSpecific, "10.0.0.1"},
      {"10.0.0.1", 0, kBindAllInterfaces, ""},
      {"0.0.0.0", 1, kBindAllInterfaces, ""},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty key, so values from the case before cannot steer the upgrade.
    RegDeleteTree("Services\\Old");
    RegSetString("Services\\Old", "InterfaceAddress", c.address);
    RegSetInt("Services\\Old", "SpecifiedInterfaceAddress", c.specified);
    // The old CriticalService value of 1 is expected to come out as ReuseAddr on.
    RegSetInt("Services\\Old", "CriticalService", 1);
    CService service;
    service.LoadSettings("Services\\Old");
    EXPECT_EQ(c.option, service.BindingOption) << c.address << " " << c.specified;
    EXPECT_EQ(c.binding, service.SpecificBinding);
    EXPECT_TRUE(service.ReuseAddr);
    // The upgrade deletes the old values after converting them, so a second load finds nothing to
    // convert.
    EXPECT_FALSE(RegValueExists("Services\\Old", "InterfaceAddress"));
    EXPECT_FALSE(RegValueExists("Services\\Old", "SpecifiedInterfaceAddress"));
    EXPECT_FALSE(RegValueExists("Services\\Old", "CriticalService"));
  }

  // With a version the old values are left alone.
  RegSetInt("Settings", "Version", 0x300);
  // The old values written again; now that a version exists, this load must leave them in the key.
  RegSetString("Services\\Old", "InterfaceAddress", "10.0.0.1");
  RegSetInt("Services\\Old", "SpecifiedInterfaceAddress", 1);
  CService service;
  service.LoadSettings("Services\\Old");
  EXPECT_TRUE(RegValueExists("Services\\Old", "InterfaceAddress"));
}

TEST_F(ServiceTest, ConsoleTransferRoundTripsAndLoadsTheRunStateAsRequested) {
  CTCPService sent;
  FillService(sent);
  // The sent RunState arrives as the receiver's RequestedRunState; the receiver's own RunState is
  // not overwritten.
  sent.RunState = kServiceStartFailed;
  sent.RestartRequired = TRUE;
  std::vector<BYTE> bytes;
  {
    CArchive ar = CArchive::ForStoring(bytes);
    sent.Serialize(ar);
  }
  CTCPService received;
  // Set to a different state than the one sent, so the check below shows RunState was not loaded.
  received.RunState = kServiceStarted;
  CArchive in = CArchive::ForLoading(bytes);
  received.Serialize(in);
  EXPECT_EQ(0u, in.GetBytesLeft());
  ExpectSameSettings(sent, received);
  EXPECT_EQ(kServiceStartFailed, received.RequestedRunState);
  EXPECT_EQ(kServiceStarted, received.RunState);
  EXPECT_TRUE(received.RestartRequired);

  // The first fields are the name, the description and the port.
  const std::string head = "\x0a" "Mapping 25\x14" "SMTP to the provider";
  // Makes sure the two port bytes read below lie inside the buffer.
  ASSERT_GT(bytes.size(), head.size() + 4);
  EXPECT_EQ(head, std::string(bytes.begin(), bytes.begin() + static_cast<long>(head.size())));
  // The port follows as two bytes, low byte first: 2525 is 0x09DD, so the bytes are 0xDD then
  // 0x09.
  EXPECT_EQ(2525u, bytes[head.size()] | bytes[head.size() + 1] << 8);
}

// --- Outgoing interface --------------------------------------------------------------------------

TEST_F(ServiceTest, OutgoingInterfaceByMethodRotatesThroughTheList) {
  CService service;
  service.AddInterface(new CInterface(INTERFACE_TYPE_ADDRESS, "10.0.0.1"));
  service.AddInterface(new CInterface(INTERFACE_TYPE_LOOPBACK, "127.0.0.1"));
  service.AddInterface(new CInterface(INTERFACE_TYPE_ADDRESS, "10.0.0.3"));
  service.ConfiguredInterface = CInterface(INTERFACE_TYPE_ADDRESS, "192.168.5.5");
  CInterface out;

  service.InterfaceMethod = kInterfaceRotate;
  std::vector<std::string> chosen;
  // Four choices over three entries: the rotation goes through the list in order and wraps back to
  // the first.
  for (int i = 0; i < 4; ++i) {
    service.ChooseOutgoingInterface(out);
    chosen.push_back(out.InterfaceName);
  }
  EXPECT_EQ(std::vector<std::string>({"10.0.0.1", "127.0.0.1", "10.0.0.3", "10.0.0.1"}), chosen);

  service.InterfaceMethod = kInterfaceConfigured;
  service.ChooseOutgoingInterface(out);
  EXPECT_EQ("192.168.5.5", out.InterfaceName);

  service.InterfaceMethod = kInterfaceAny;
  service.ChooseOutgoingInterface(out);
  EXPECT_EQ("0.0.0.0", out.InterfaceName);
  EXPECT_EQ(INTERFACE_TYPE_ADDRESS, out.InterfaceType);

  CService empty;
  empty.InterfaceMethod = kInterfaceRotate;
  empty.ChooseOutgoingInterface(out);
  EXPECT_EQ("0.0.0.0", out.InterfaceName);
}

// --- Listeners and their log lines ---------------------------------------------------------------

TEST_F(ServiceTest, SpecificBindingOnAnEphemeralPortKeepsThePortAndLogsItsLines) {
  auto service = MakeService("Listener");
  service->BindingOption = kBindSpecific;
  service->SpecificBinding = "127.0.0.1";
  service->Start();
  // No port was set, so the nonzero value here is the port the system gave the listener, written
  // back into PortNumber.
  const UINT port = service->PortNumber;
  ASSERT_NE(0u, port);
  EXPECT_EQ(kServiceStarted, service->RunState);
  EXPECT_TRUE(service->IsListeningOn("127.0.0.1", port));
  EXPECT_FALSE(service->IsListeningOn("127.0.0.2", port));
  EXPECT_FALSE(service->IsListeningOn("127.0.0.1", port + 1));
  // FindSocket maps the listener's handle back to the service's own Listener object.
  EXPECT_EQ(&service->Listener, service->FindSocket(service->Listener.SocketHandle));

  service->Restart();  // the same port again
  EXPECT_EQ(port, service->PortNumber);
  EXPECT_EQ(kServiceStarted, service->RunState);
  service->Stop();
  EXPECT_EQ(kServiceStopped, service->RunState);
  EXPECT_FALSE(service->IsListeningOn("127.0.0.1", port));

  const std::string where = "127.0.0.1:" + std::to_string(port);
  // Restart logs the stop and both start lines before "Service restarted"; Stop logs "Service
  // stopped" once more.
  EXPECT_EQ(Lines({"Service started on interface " + where, "Service started successfully",
                   "Service stopped", "Service started on interface " + where,
                   "Service started successfully", "Service restarted", "Service stopped"}),
            WaitForLogBodies(*service, 7));
}

// A port clash with ReuseAddr 0 by each binding option: the Winsock error 10048 in the line
// of the listener that failed, and the started-with-failures state.
TEST_F(ServiceTest, APortClashGivesError10048AndState2) {
  // The first service holds a loopback port that each second service below asks for again.
  auto first = MakeService("First");
  first->BindingOption = kBindSpecific;
  first->SpecificBinding = "127.0.0.1";
  first->Start();
  ASSERT_EQ(kServiceStarted, first->RunState);
  const UINT port = first->PortNumber;
  // The error text shared by every case, after the failed interface and a colon.
  const std::string text = std::to_string(port) + " error 10048";

  struct Case {
    DWORD option;
    const char* specific;
    const char* failedLine;  // before ":<port> error 10048"
  } cases[] = {
      {kBindSpecific, "127.0.0.1", "Service failed startup on interface 127.0.0.1"},
      // Binding every interface clashes with the loopback listener without listening anywhere.
      {kBindAllInterfaces, "", "Service failed startup on interface 0.0.0.0"},
      {kBindPerInterface, "", "Service failed startup on interface 127.0.0.1"},
  };
  // A number in each name gives each second service a name of its own, so its log holds only its
  // own lines.
  int n = 0;
  for (const Case& c : cases) {
    auto second = MakeService("Second " + std::to_string(n++));
    second->PortNumber = port;
    second->BindingOption = c.option;
    second->SpecificBinding = c.specific;
    second->AddBinding(new CBinding(INTERFACE_TYPE_LOOPBACK, "127.0.0.1"));
    // A dial-up binding that is not connected is skipped, not counted as a failure; it ends
    // NOT_LISTENING.
    second->AddBinding(new CBinding(INTERFACE_TYPE_DIALUP, "Provider"));  // not connected
    second->Start();
    EXPECT_EQ(kServiceStartFailed, second->RunState) << c.failedLine;
    // After the failed start the main listener is left with no socket; SocketHandle is atomic,
    // read with load.
    EXPECT_EQ(INVALID_SOCKET, second->Listener.SocketHandle.load());
    EXPECT_EQ(Lines({"Error:\t" + std::string(c.failedLine) + ":" + text,
                     "Error:\tService startup complete or partial failure"}),
              WaitForLogBodies(*second, 2));
    // Per-interface binding: the loopback binding hit the clash and is marked failed, while the
    // dial-up one is only not listening.
    if (c.option == kBindPerInterface) {
      CObject* pLoopback = nullptr;
      CObject* pDialUp = nullptr;
      ASSERT_TRUE(second->Bindings.Lookup("127.0.0.1", pLoopback));
      ASSERT_TRUE(second->Bindings.Lookup("Provider", pDialUp));
      EXPECT_EQ(BINDING_FAILED, static_cast<CBinding*>(pLoopback)->BindingState);
      EXPECT_EQ(BINDING_NOT_LISTENING, static_cast<CBinding*>(pDialUp)->BindingState);
    }
  }
}

TEST_F(ServiceTest, PerInterfaceBindingsOpenWhatIsAvailable) {
  auto service = MakeService("Bound");
  service->BindingOption = kBindPerInterface;
  // With no bindings, only "Service started successfully" is logged, the first of the four lines
  // checked below.
  service->Start();  // no bindings: nothing to open, and nothing failed
  EXPECT_EQ(kServiceStarted, service->RunState);

  service->AddBinding(new CBinding(INTERFACE_TYPE_LOOPBACK, "127.0.0.1"));
  service->AddBinding(new CBinding(INTERFACE_TYPE_DIALUP, "Provider"));
  // Start again, now with bindings: the loopback one opens on a port of its own, and the dial-up
  // one stays closed without making the start fail.
  service->Start();
  EXPECT_EQ(kServiceStarted, service->RunState);
  CObject* pLoopback = nullptr;
  CObject* pDialUp = nullptr;
  ASSERT_TRUE(service->Bindings.Lookup("127.0.0.1", pLoopback));
  ASSERT_TRUE(service->Bindings.Lookup("Provider", pDialUp));
  auto* loopback = static_cast<CBinding*>(pLoopback);
  EXPECT_EQ(BINDING_LISTENING, loopback->BindingState);
  EXPECT_EQ(BINDING_NOT_LISTENING, static_cast<CBinding*>(pDialUp)->BindingState);
  EXPECT_TRUE(service->IsListeningOn("127.0.0.1", service->PortNumber));
  // FindSocket also finds listeners owned by bindings, not only the main Listener.
  EXPECT_EQ(&loopback->ListenSocket, service->FindSocket(loopback->ListenSocket.SocketHandle));

  service->Stop();
  // Stop puts each binding back to not listening as it closes the socket.
  EXPECT_EQ(BINDING_NOT_LISTENING, loopback->BindingState);
  EXPECT_FALSE(service->IsListeningOn("127.0.0.1", service->PortNumber));

  const std::string where = "127.0.0.1:" + std::to_string(service->PortNumber);
  EXPECT_EQ(Lines({"Service started successfully", "Service started on interface " + where,
                   "Service started successfully", "Service stopped"}),
            WaitForLogBodies(*service, 4));
}

TEST_F(ServiceTest, ADisabledServiceIsNotStarted) {
  auto service = MakeService("Off");
  service->Enabled = FALSE;
  service->BindingOption = kBindSpecific;
  service->SpecificBinding = "127.0.0.1";
  // Launch leaves a disabled service stopped and opens no listener.
  service->Launch();
  EXPECT_EQ(kServiceStopped, service->RunState);
  EXPECT_EQ(INVALID_SOCKET, service->Listener.SocketHandle.load());
}

// --- Log -----------------------------------------------------------------------------------------

TEST_F(ServiceTest, LogLinesByLevelAndOnlyForTheLevelsOfLogOptions) {
  auto service = MakeService("Levels");
  // With these options the first four calls reach the log, and the level-2 call does not.
  service->LogOptions = 1 | 2 | 64 | 128 | 512;
  service->Log(kServiceLogInformation, "info %d", 1);
  service->Log(kServiceLogConfiguration, "changed %s", "x");
  service->Log(kServiceLogError, "failed");
  service->Log(kServiceLogDebug, "detail");
  service->Log(2, "never: level 2 is a session event");
  // With only 64 left, the information line "last" still passes while the error before it is
  // dropped.
  service->LogOptions = 64;
  service->Log(kServiceLogError, "never: not in LogOptions");
  service->Log(kServiceLogInformation, "last");

  const Lines bodies = WaitForLogBodies(*service, 5);
  // Each body is led by its level's prefix: none for information, "Configuration changed" and a
  // tab, "Error:" and a tab, "Debug:" and a tab.
  EXPECT_EQ(Lines({"info 1", "Configuration changed\tchanged x", "Error:\tfailed",
                   "Debug:\tdetail", "last"}),
            bodies);
  // Each line starts with the local time and ends with CR LF.
  const std::string text = ReadWholeFile(service->GetLogFile()->GetPath());
  EXPECT_EQ(std::string::npos, text.find("never"));
  // Seven characters, the tab, "last", CR and LF, close the file.
  EXPECT_EQ("\tlast\r\n", text.substr(text.size() - 7));
  // The first character is the time stamp, not the tab that separates it from the body.
  EXPECT_NE('\t', text[0]);
}

TEST_F(ServiceTest, ALogFolderThatCannotBeMadeTurnsLoggingOff) {
  // A relative folder that cannot be made, read when MakeService opens the log.
  RegSetString("Settings", "LogFileDirectory", "missing/deeper");
  auto service = MakeService("Nowhere");
  EXPECT_FALSE(service->LoggingEnabled);
  EXPECT_FALSE(service->GetLogFile());
  // With no log file, Log drops the line without failing.
  service->Log(kServiceLogInformation, "dropped");  // nothing to write to, nothing fails
}

// --- Auto binding and validation -----------------------------------------------------------------

// The engine's interface list for one test, emptied again afterwards.
class EngineInterfaces {
 public:
  // The interface list belongs to the engine and outlives the test; its entries are freed under
  // its lock so none reach later tests.
  ~EngineInterfaces() {
    CLockableMap& list = Engine().Interfaces();
    CLockGuard<CLockableMap> guard(list);
    for (const auto& [name, pObject] : list) delete pObject;
    list.RemoveAll();
  }
  // Entries are keyed by name and owned by the list until the destructor frees them.
  void Add(DWORD type, const std::string& name, BOOL bound, BOOL external) {
    auto* entry = new CInterface(type, name);
    entry->BoundAdapter = bound;
    entry->External = external;
    Engine().Interfaces().SetAt(name, entry);
  }
};

TEST_F(ServiceTest, AutoBindingTakesTheInternalInterfacesAndSavesTheService) {
  EngineInterfaces list;
  list.Add(INTERFACE_TYPE_LOOPBACK, "127.0.0.1", FALSE, FALSE);
  list.Add(INTERFACE_TYPE_ADDRESS, "192.168.1.2", TRUE, FALSE);
  list.Add(INTERFACE_TYPE_ADDRESS, "203.0.113.9", TRUE, TRUE);     // faces the Internet
  list.Add(INTERFACE_TYPE_ADDRESS, "10.1.1.1", FALSE, FALSE);      // private, no adapter
  list.Add(INTERFACE_TYPE_ADDRESS, "198.51.100.7", FALSE, FALSE);  // public, no adapter
  list.Add(INTERFACE_TYPE_DIALUP, "Provider", FALSE, FALSE);       // refused

  struct Case {
    DWORD option;
    const char* specific;
    bool binds;
  } cases[] = {
      {kBindAllInterfaces, "", true},
      {kBindPerInterface, "", true},
      {kBindSpecific, "", true},
      {kBindSpecific, "10.1.1.1", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Clears every saved service, so the empty check below and the subkey list see only this case.
    RegDeleteTree("Services");
    const std::string name = "Auto" + std::to_string(n++);
    auto service = MakeService(name);
    service->BindingOption = c.option;
    service->SpecificBinding = c.specific;
    // A binding present before auto binding; in every case that binds, it is replaced by the
    // list's internal interfaces.
    service->AddBinding(new CBinding(INTERFACE_TYPE_ADDRESS, "172.16.9.9"));
    service->BindToInternalInterfaces();
    // A specific binding that names an address is kept as it is: nothing is replaced and no key is
    // saved.
    if (!c.binds) {
      EXPECT_EQ(kBindSpecific, service->BindingOption);
      EXPECT_EQ(std::vector<std::string>({"172.16.9.9"}), BindingNames(*service));
      EXPECT_TRUE(RegGetSubKeyNames("Services").empty());
      continue;
    }
    EXPECT_EQ(kBindPerInterface, service->BindingOption) << c.option;
    EXPECT_EQ(std::vector<std::string>({"10.1.1.1", "127.0.0.1", "192.168.1.2"}),
              BindingNames(*service));
    EXPECT_EQ(std::vector<std::string>({"10.1.1.1", "127.0.0.1", "192.168.1.2"}),
              RegGetSubKeyNames(ServiceKeyPath(name) + "\\Bindings"));
    // The per-interface option is saved as 2 under BindingOption, matching the option checked
    // above.
    EXPECT_EQ(2u, RegGetInt(ServiceKeyPath(name).c_str(), "BindingOption", 0));
    EXPECT_EQ(Lines({"Configuration changed\tBinding added - 10.1.1.1",
                     "Configuration changed\tBinding added - 127.0.0.1",
                     "Configuration changed\tBinding added - 192.168.1.2"}),
              WaitForLogBodies(*service, 3));
  }
}

TEST_F(ServiceTest, ValidationRemovesBindingsTheListNoLongerOffers) {
  EngineInterfaces list;
  list.Add(INTERFACE_TYPE_LOOPBACK, "127.0.0.1", FALSE, FALSE);
  list.Add(INTERFACE_TYPE_DIALUP, "Provider", FALSE, FALSE);

  auto service = MakeService("Checked");
  service->BindingOption = kBindPerInterface;
  // Kept, but with the list's loopback type replacing the address type it was added with.
  service->AddBinding(new CBinding(INTERFACE_TYPE_ADDRESS, "127.0.0.1"));  // takes the list's type
  service->AddBinding(new CBinding(INTERFACE_TYPE_ADDRESS, "10.9.9.9"));   // gone
  // Present in the list but of dial-up type, and removed like the one the list lacks.
  service->AddBinding(new CBinding(INTERFACE_TYPE_DIALUP, "Provider"));    // refused
  service->ValidateBindings();

  ASSERT_EQ(std::vector<std::string>({"127.0.0.1"}), BindingNames(*service));
  CObject* pKept = nullptr;
  service->Bindings.Lookup("127.0.0.1", pKept);
  EXPECT_EQ(INTERFACE_TYPE_LOOPBACK, static_cast<CBinding*>(pKept)->BindingInterface.InterfaceType);
  // Validation saves the service, so only the kept binding remains under its key.
  EXPECT_EQ(std::vector<std::string>({"127.0.0.1"}), RegGetSubKeyNames("Services\\Checked\\Bindings"));
  EXPECT_EQ(Lines({"Configuration changed\tInvalid binding 10.9.9.9 removed on validate",
                   "Configuration changed\tInvalid binding Provider removed on validate"}),
            WaitForLogBodies(*service, 2));

  // A specific binding without an address turns into auto binding.
  auto unset = MakeService("Unset");
  // Specific binding with no address set, which validation turns into auto binding over the list's
  // single loopback entry.
  unset->BindingOption = kBindSpecific;
  unset->ValidateBindings();
  EXPECT_EQ(kBindPerInterface, unset->BindingOption);
  EXPECT_EQ(std::vector<std::string>({"127.0.0.1"}), BindingNames(*unset));
  EXPECT_EQ(Lines({"Configuration changed\tInvalid binding option - no specific binding "
                   "specified.  Performing auto binding",
                   "Configuration changed\tBinding added - 127.0.0.1"}),
            WaitForLogBodies(*unset, 2));
}

}  // namespace
