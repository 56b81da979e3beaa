// The engine's configuration: the "Setup" table's services, a save read back unchanged, a
// load that stops part-way blocking saves, saves that wait for each other, no save once
// shutdown holds the started mutex, and the take-over of the older product's key.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "access/access_classes.h"
#include "engine/korvane_engine.h"
#include "engine/registry_helpers.h"
#include "framework/framework_classes.h"
#include "proxies/proxies_classes.h"
#include "proxies/www/www_service.h"
#include "platform/file_system.h"
#include "framework/tcp_service.h"
#include "platform/kernel_objects.h"
#include "support/files.h"
#include "support/registry_values.h"
#include "support/test_home.h"

// A proxy class that stands in for the ones "Setup" names; tests enter it under their names.
class CSetupTestService : public CTCPService {
  DECLARE_SERIAL(CSetupTestService)
 public:
  CSetupTestService() = default;
  CSetupTestService(DWORD type, const char* name, DWORD port) {
    ServiceTypeId = type;
    Name = Description = name;
    PortNumber = port;
  }
};
IMPLEMENT_SERIAL(CSetupTestService, CTCPService, 1)

// A service whose settings cannot be read when they hold "Corrupt".
class CCorruptibleService : public CTCPService {
  DECLARE_SERIAL(CCorruptibleService)
 public:
  void LoadSettings(const std::string& keyPath) override {
    CTCPService::LoadSettings(keyPath);
    if (RegGetInt(keyPath.c_str(), "Corrupt", 0) != 0)
      throw std::runtime_error("corrupt service settings");
  }
};
IMPLEMENT_SERIAL(CCorruptibleService, CTCPService, 1)

namespace {

// The current product key and the older product's key, both opened under HKEY_LOCAL_MACHINE by
// Dump and by the take-over test.
const char kCurrentKey[] = "SOFTWARE\\Pelmor Software\\Korvane";
const char kOlderKey[] = "SOFTWARE\\Pelmor Software\\Korvane 2";

// Every key and value below the path, in enumeration order, one per line (a text form of
// what an export of the store shows).
void DumpTree(HKEY key, const std::string& indent, std::ostringstream& out) {
  // At each level the values are listed before the subkeys. Each loop stops at the first index
  // that does not return ERROR_SUCCESS, which includes the end of the list.
  for (DWORD i = 0;; ++i) {
    char name[16384];
    DWORD nameSize = sizeof name, type = 0, dataSize = 0;
    // This first call passes no buffer and only learns the data size, so the string below is sized
    // exactly. nameSize is declared inside the loop, so each round starts again with the full
    // buffer size.
    if (RegEnumValue(key, i, name, &nameSize, &type, nullptr, &dataSize) != ERROR_SUCCESS) break;
    std::string data(dataSize, '\0');
    RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(data.data()), &dataSize);
    out << indent << "\"" << name << "\" " << type << " ";
    // Each byte is printed in unpadded hex with a dot after it. A REG_DWORD of 0x300, stored
    // little-endian, prints as "0.3.0.0.".
    for (unsigned char c : data) out << std::hex << static_cast<int>(c) << std::dec << ".";
    out << "\n";
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyEx(key, i, name, &nameSize) != ERROR_SUCCESS) break;
    // A subkey's name is printed in brackets and its contents are indented two more spaces. Two
    // dumps match only if names, data, nesting and enumeration order all match.
    out << indent << "[" << name << "]\n";
    HKEY child = nullptr;
    if (RegOpenKeyEx(key, name, KEY_READ, &child) == ERROR_SUCCESS) {
      DumpTree(child, indent + "  ", out);
      RegCloseKey(child);
    }
  }
}

std::string Dump(const char* path) {
  HKEY key = nullptr;
  // A missing key gives the fixed text "(none)", so comparing against an absent key still compares
  // two strings.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != ERROR_SUCCESS) return "(none)";
  std::ostringstream out;
  DumpTree(key, "", out);
  RegCloseKey(key);
  return out.str();
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // The framework and access classes are registered so the engine can create stored objects. The
  // registry root makes relative helper paths such as "Setup" land below kCurrentKey, as the
  // read-back of kCurrentKey + "\\Setup" shows.
  void SetUp() override {
    RegisterFrameworkClasses();
    RegisterAccessClasses();
    SetRegistryRoot("Pelmor Software", "Korvane");
  }

  // A configuration with something in every part that exists: built-in accounts, default
  // rights, a service, an assumption and the settings values.
  static void FillConfiguration(CKorvaneEngine& engine) {
    // The engine loads first, as it does at start-up, and only then are the accounts, rights,
    // service, assumption and settings added on top.
    ASSERT_TRUE(engine.LoadConfiguration());
    engine.CreateBuiltInAccounts();
    engine.CreateDefaultRights();
    auto* pService = new CSetupTestService(2, "Web", 3128);
    // A null result from Add is the expected outcome for this newly named service.
    EXPECT_EQ(engine.m_Services.Add(pService), nullptr);
    engine.m_DHCPAssumptions.SetAt("PC1", "Guest");
    engine.m_DownstreamSOCKSConnectTimeout = 12345;
    // The auto-save flag is set here so the round-trip test can check that IsAutoSaveEnabled comes
    // back true after a reload.
    engine.m_bAutoSaveChanges = TRUE;
  }

  // Each test gets its own home; the load-failure test reads the eventlog.txt file kept in it.
  TestHome home_;
};

TEST_F(ConfigurationTest, SetupTableInstallsTheServicesThatExist) {
  // Setup creates proxy services, so their classes must be registered on top of those that SetUp
  // registers.
  RegisterProxiesClasses();
  RegSetInt("Setup", "InstallProxies", 1);
  RegSetInt("Setup", "InstallWWW", 1);
  RegSetInt("Setup", "WWWProxyPort", 8080);
  RegSetString("Setup", "InternalWWWServer", "10.0.0.9");
  RegSetInt("Setup", "InternalWWWPort", 8000);
  RegSetInt("Setup", "InstallFTP", 1);
  RegSetInt("Setup", "InstallPOP3", 1);
  RegSetString("Setup", "InternalPOP3Server", "10.0.0.7");
  RegSetInt("Setup", "InstallTelnet", 1);
  RegSetInt("Setup", "InstallRealAudio", 1);
  RegSetInt("Setup", "InstallVDOLive", 1);
  RegSetInt("Setup", "InstallXDMA", 1);
  RegSetInt("Setup", "InstallSOCKS", 1);

  CKorvaneEngine engine;
  ASSERT_TRUE(engine.LoadConfiguration());
  // After the load, InstallProxies reads 0. This clears the request once it has been acted on,
  // which is why the second load at the end adds nothing.
  EXPECT_EQ(RegDwordValue(std::string(kCurrentKey) + "\\Setup", "InstallProxies"), 0u);
  // There are eight services, one for each Install flag below InstallProxies: SOCKS, WWW, FTP,
  // POP3, Telnet, RealAudio, VDOLive and XDMA.
  ASSERT_EQ(engine.m_Services.GetCount(), 8u);
  CService* pSOCKS = engine.m_Services.FindByName("SOCKS Proxy server");
  ASSERT_NE(pSOCKS, nullptr);
  EXPECT_EQ(pSOCKS->PortNumber, 1080u);

  CService* pWWW = engine.m_Services.FindByName("WWW Proxy server");
  ASSERT_NE(pWWW, nullptr);
  EXPECT_EQ(pWWW->PortNumber, 8080u);
  // Naming an internal server sets action 1 with that host and port. FTP, with no server named,
  // keeps action 0.
  EXPECT_EQ(pWWW->NonProxyRequestAction, 1u);
  EXPECT_EQ(pWWW->NonProxyRequestHost, "10.0.0.9");
  EXPECT_EQ(pWWW->NonProxyRequestPort, 8000u);
  // Connections are kept only where the setup asks for it (a new home's script does).
  EXPECT_FALSE(dynamic_cast<CWWWService*>(pWWW)->KeepClientConnections);
  CService* pFTP = engine.m_Services.FindByName("FTP Proxy server");
  ASSERT_NE(pFTP, nullptr);
  EXPECT_EQ(pFTP->PortNumber, 21u);
  EXPECT_EQ(pFTP->NonProxyRequestAction, 0u);  // no internal server named
  CService* pPOP3 = engine.m_Services.FindByName("POP3 Proxy server");
  ASSERT_NE(pPOP3, nullptr);
  EXPECT_EQ(pPOP3->PortNumber, 110u);
  EXPECT_EQ(pPOP3->NonProxyRequestAction, 1u);
  EXPECT_EQ(pPOP3->NonProxyRequestHost, "10.0.0.7");
  // No InternalPOP3Port was set, yet the internal port is 110, the same as the service's own port.
  EXPECT_EQ(pPOP3->NonProxyRequestPort, 110u);
  CService* pTelnet = engine.m_Services.FindByName("Telnet Proxy server");
  ASSERT_NE(pTelnet, nullptr);
  EXPECT_EQ(pTelnet->PortNumber, 23u);
  EXPECT_EQ(pTelnet->ServiceTypeId, 4u);
  // The streaming proxies with their constructors' settings.
  const struct {
    const char* name;
    UINT port;
    DWORD type;
  } streaming[] = {{"RealAudio Proxy server", 1090, 10},
                   {"VDOLive Proxy server", 7000, 11},
                   {"XDMA Proxy service", 8000, 13}};
  for (const auto& expected : streaming) {
    CService* pService = engine.m_Services.FindByName(expected.name);
    ASSERT_NE(pService, nullptr) << expected.name;
    EXPECT_EQ(pService->PortNumber, expected.port);
    EXPECT_EQ(pService->ServiceTypeId, expected.type);
  }
  // Of the streaming proxies, only XDMA's session timeout is checked; it must be 20.
  EXPECT_EQ(engine.m_Services.FindByName("XDMA Proxy service")->SessionTimeout, 20u);

  // Saved at once under "Services".
  EXPECT_EQ(RegDwordValue(std::string(kCurrentKey) + "\\Services\\WWW Proxy server", "PortNumber"),
            8080u);
  // The FTP service's key must hold a Name value whose text is not "-".
  EXPECT_NE(RegTextValue(std::string(kCurrentKey) + "\\Services\\FTP Proxy server", "Name"), "-");

  // Read once: a second load installs nothing more.
  ASSERT_TRUE(engine.LoadConfiguration());
  // Because InstallProxies was reset to 0 by the first load, reloading leaves the count at eight.
  EXPECT_EQ(engine.m_Services.GetCount(), 8u);
}

// The log-file server serves the log folder, never the program's folder; a WWW proxy that
// "Setup" makes has the defaults a loaded one has, so its CGI label is never empty.
TEST_F(ConfigurationTest, SetupMakesTheLogFileServerOverTheLogFolder) {
  RegisterProxiesClasses();
  RegSetInt("Setup", "InstallProxies", 1);
  RegSetInt("Setup", "InstallWWW", 1);
  RegSetInt("Setup", "WWWKeepClientConnections", 1);
  RegSetInt("Setup", "InstallLogServer", 1);
  CKorvaneEngine engine;
  ASSERT_TRUE(engine.LoadConfiguration());
  auto* pLogs = dynamic_cast<CWWWService*>(engine.m_Services.FindByName("Logfile Server"));
  ASSERT_NE(pLogs, nullptr);
  EXPECT_EQ(pLogs->Description, "WWW Server for viewing log files");
  // Without a port in "Setup", the log server listens on 8010 and uses action 3, serving files
  // from ServerRoot instead of forwarding.
  EXPECT_EQ(pLogs->PortNumber, 8010u);
  EXPECT_EQ(pLogs->NonProxyRequestAction, 3u);
  EXPECT_EQ(pLogs->DefaultFilename, "index.htm");
  EXPECT_TRUE(pLogs->AllowDirectoryBrowsing);
  EXPECT_FALSE(pLogs->EnableCGI);
  // ServerRoot is the resolved path of the "Logs" folder, not the program's folder.
  EXPECT_EQ(pLogs->ServerRoot, ResolvedPath("Logs"));
  auto* pWWW = dynamic_cast<CWWWService*>(engine.m_Services.FindByName("WWW Proxy server"));
  ASSERT_NE(pWWW, nullptr);
  EXPECT_EQ(pWWW->DefaultFilename, "index.html");
  EXPECT_EQ(pWWW->CGILabel, "cgi-bin");
  EXPECT_TRUE(pWWW->KeepClientConnections);
  // The WWWKeepClientConnections flag from "Setup" reaches both the object and its saved key,
  // together with the default CGI label.
  EXPECT_EQ(RegDwordValue(std::string(kCurrentKey) + "\\Services\\WWW Proxy server",
                          "KeepClientConnections"),
            1u);
  EXPECT_EQ(RegTextValue(std::string(kCurrentKey) + "\\Services\\WWW Proxy server", "CGILabel"),
            "cgi-bin");
  // With the log folder set to the program's own, the server has no folder at all.
  const std::unique_ptr<CWWWService> bare(CWWWService::NewLogFileServer("."));
  EXPECT_EQ(bare->ServerRoot, "");
}

TEST_F(ConfigurationTest, ASaveLoadsBackIdentically) {
  std::string saved;
  {
    CKorvaneEngine engine;
    FillConfiguration(engine);
    // Nonzero cache values make the "Cache" key hold something other than defaults, so the reload
    // below can tell them apart.
    engine.m_Cache.CacheOptions = 3;
    engine.m_Cache.MaxSize = 9;
    ASSERT_TRUE(engine.SaveConfiguration());
    // The dump is taken right after the first save. The final comparison needs the second engine's
    // save to reproduce it exactly.
    saved = Dump(kCurrentKey);
  }
  EXPECT_NE(saved.find("[Cache]"), std::string::npos);
  EXPECT_NE(saved.find("[UserDatabase]"), std::string::npos);
  EXPECT_NE(saved.find("[DefaultRights]"), std::string::npos);
  EXPECT_NE(saved.find("[Services]"), std::string::npos);
  // This is the Version value as a REG_DWORD (type 4) holding 0x300, printed byte by byte by
  // DumpTree.
  EXPECT_NE(saved.find("\"Version\" 4 0.3.0.0."), std::string::npos);

  CKorvaneEngine next;
  ASSERT_TRUE(next.LoadConfiguration());
  EXPECT_EQ(next.m_DownstreamSOCKSConnectTimeout, 12345u);
  EXPECT_EQ(next.m_Cache.CacheOptions.load(), 3u);
  EXPECT_EQ(next.m_Cache.MaxSize, 9u);
  EXPECT_TRUE(next.IsAutoSaveEnabled());
  std::string user;
  EXPECT_TRUE(next.m_DHCPAssumptions.Lookup("PC1", user));
  // Saving the reloaded configuration must give back the identical tree. This proves every loaded
  // value is written back in the same form and order.
  ASSERT_TRUE(next.SaveConfiguration());
  EXPECT_EQ(Dump(kCurrentKey), saved);
}

TEST_F(ConfigurationTest, ALoadThatStopsPartWayBlocksSavesUntilOneCompletes) {
  {
    CKorvaneEngine engine;
    FillConfiguration(engine);
    ASSERT_TRUE(engine.SaveConfiguration());
  }
  // This service entry names CCorruptibleService and sets Corrupt to 1, so its LoadSettings throws
  // part-way through the engine's load.
  RegSetString("Services\\Broken", "ServiceType", "CCorruptibleService");
  RegSetString("Services\\Broken", "Name", "Broken");
  RegSetInt("Services\\Broken", "Corrupt", 1);
  const std::string before = Dump(kCurrentKey);

  CKorvaneEngine engine;
  // The failed load returns false and writes "Configuration load failed" to the home's event log.
  EXPECT_FALSE(engine.LoadConfiguration());
  EXPECT_NE(ReadWholeFile(home_.File("eventlog.txt")).find("Configuration load failed"),
            std::string::npos);
  engine.m_DownstreamSOCKSConnectTimeout = 1;  // a change that a save would write
  // While the last load is incomplete, a save is refused even though there is a change to write,
  // and the stored tree stays as before.
  EXPECT_FALSE(engine.SaveConfiguration());
  EXPECT_EQ(Dump(kCurrentKey), before);

  // With Corrupt removed the load completes. That allows saves again, and the Broken service is
  // now part of the list.
  RegRemoveValue("Services\\Broken", "Corrupt");
  EXPECT_TRUE(engine.LoadConfiguration());
  EXPECT_TRUE(engine.SaveConfiguration());
  EXPECT_NE(engine.m_Services.FindByName("Broken"), nullptr);
}

TEST_F(ConfigurationTest, ConcurrentSavesAllPersist) {
  CKorvaneEngine engine;
  FillConfiguration(engine);
  std::atomic<int> failures{0};
  // Two threads each save four times at once; every save must succeed, so the saves must wait for
  // each other instead of failing.
  auto saveSome = [&] {
    for (int i = 0; i < 4; ++i) {
      if (!engine.SaveConfiguration()) ++failures;
    }
  };
  std::thread first(saveSome);
  std::thread second(saveSome);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);

  engine.m_DownstreamSOCKSConnectTimeout = 777;
  // After the change, a save on another thread and one on this thread run together, and the stored
  // timeout must be the new 777.
  std::thread third([&] { EXPECT_TRUE(engine.SaveConfiguration()); });
  EXPECT_TRUE(engine.SaveConfiguration());
  third.join();
  EXPECT_EQ(RegDwordValue(std::string(kCurrentKey) + "\\Settings",
                          "DownstreamSOCKSConnectTimeout"),
            777u);
}

TEST_F(ConfigurationTest, NoSaveOnceShutdownHoldsTheStartedMutex) {
  CKorvaneEngine engine;
  FillConfiguration(engine);
  ASSERT_TRUE(engine.SaveConfiguration());
  const std::string before = Dump(kCurrentKey);

  // The named mutex stands for the one the engine holds while it runs; the thread below takes it
  // the way shutdown does.
  engine.m_hStartedMutex = CreateMutex(FALSE, "KorvaneEngineStarted");
  ASSERT_NE(engine.m_hStartedMutex, nullptr);
  std::atomic<bool> held{false}, done{false};
  std::thread shutdown([&] {
    WaitForSingleObject(engine.m_hStartedMutex, INFINITE);
    held = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ReleaseMutex(engine.m_hStartedMutex);
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  engine.m_DownstreamSOCKSConnectTimeout = 4242;
  // With the mutex held elsewhere the save returns false and writes nothing, so the dump equals
  // the one taken before.
  EXPECT_FALSE(engine.SaveConfiguration());
  EXPECT_EQ(Dump(kCurrentKey), before);
  // Setting done lets the holder release the mutex and end, so the join can return.
  done = true;
  shutdown.join();
}

TEST_F(ConfigurationTest, OlderKeyIsCopiedAndLeftUntouched) {
  const std::string older = kOlderKey;
  // Only the older key is filled: settings, a user, a "Dialer" key and a pending "Setup" table.
  RegKeySetInt(HKEY_LOCAL_MACHINE, (older + "\\Settings").c_str(), "AutoSaveChanges", 1);
  RegKeySetString(HKEY_LOCAL_MACHINE, (older + "\\UserDatabase\\Fred").c_str(), "Type", "User");
  RegKeySetString(HKEY_LOCAL_MACHINE, (older + "\\UserDatabase\\Fred").c_str(), "Name", "Fred");
  RegKeySetInt(HKEY_LOCAL_MACHINE, (older + "\\Dialer").c_str(), "Kept", 9);
  RegKeySetInt(HKEY_LOCAL_MACHINE, (older + "\\Setup").c_str(), "InstallProxies", 1);
  const std::string olderBefore = Dump(kOlderKey);

  CKorvaneEngine engine;
  // ChooseConfigurationRoot returns true on this first start, when it takes the older key over
  // into the current one.
  ASSERT_TRUE(engine.ChooseConfigurationRoot());
  ASSERT_TRUE(engine.LoadConfiguration());
  ASSERT_TRUE(engine.SaveConfiguration());

  // The copy leaves the older key byte for byte as it was.
  EXPECT_EQ(Dump(kOlderKey), olderBefore);
  const std::string current = kCurrentKey;
  EXPECT_EQ(RegDwordValue(current + "\\Settings", "AutoSaveChanges"), 1u);
  // The save writes the current Version, 0x300, over whatever the older settings held.
  EXPECT_EQ(RegDwordValue(current + "\\Settings", "Version"), 0x300u);
  EXPECT_EQ(RegTextValue(current + "\\UserDatabase\\Fred", "Type"), "User");
  EXPECT_EQ(RegDwordValue(current + "\\Dialer", "Kept"), 9u);  // kept for its own subsystem
  EXPECT_NE(engine.m_UserDatabase.FindUser("Fred"), nullptr);

  // The next start uses the current key.
  CKorvaneEngine next;
  // Now that the current key exists, the next choice returns false and takes nothing over.
  EXPECT_FALSE(next.ChooseConfigurationRoot());
}

}  // namespace
