// korvane-scm: the service control manager's own command line.
//   korvane-scm run [<name>] [--image <path>]   runs the service in the foreground under a manager
//                                                 (SIGINT or SIGTERM stop it)
//   korvane-scm status <name>                    prints the service's state
#include <cstdio>
#include <string>

#include "platform/home.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace {

// Printed on every argument error; the process then exits with 2, leaving 1 for failures once the
// arguments are accepted.
const char kUsage[] =
    "usage: korvane-scm run [<name>] [--image <path>]\n"
    "       korvane-scm status <name>\n";
const char kDefaultService[] = "KorvaneEngine";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// The image path of the service's record, or "" when there is none.
std::string RecordedImage(const std::string& name) {
  std::string image;
  // If the manager cannot be opened, the empty string is returned, which makes Run fall back to
  // the engine beside this program.
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, GENERIC_READ);
  if (manager == nullptr) return image;
  if (SC_HANDLE service = OpenService(manager, name.c_str(), SERVICE_QUERY_CONFIG)) {
    QUERY_SERVICE_CONFIG config;
    if (QueryServiceConfig(service, &config)) image = config.lpBinaryPathName;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return image;
}

// The engine beside this program.
std::string ImageBesideMe() {
  std::string me = GetModuleFileName();
  // Takes the running program's directory, so "/opt/k/bin/korvane-scm" gives
  // "/opt/k/bin/korvane-engine"; a path without any slash gives "./korvane-engine".
  std::string::size_type slash = me.rfind('/');
  return (slash == std::string::npos ? std::string(".") : me.substr(0, slash)) + "/korvane-engine";
}

int Run(int argc, char** argv) {
  std::string name = kDefaultService;
  std::string image;
  bool named = false;
  // Starts at 2 because argv[1] is the command. Only the first bare word becomes the name; a
  // second one, or any other dash argument, is a usage error. A repeated --image keeps the last
  // value.
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--image") {
      // A trailing --image, or one followed by an empty value, is rejected rather than left empty.
      if (++i >= argc || *argv[i] == '\0') return Usage();
      image = argv[i];
    } else if (!named && !arg.empty() && arg[0] != '-') {
      name = arg;
      named = true;
    } else {
      return Usage();
    }
  }
  // The image comes from --image first, then from the service's record, and last from the
  // directory of this program.
  if (image.empty()) image = RecordedImage(name);
  if (image.empty()) image = ImageBesideMe();
  return RunServiceInForeground(name, image);
}

int Status(int argc, char** argv) {
  // Exactly one non-empty name must follow "status".
  if (argc != 3 || *argv[2] == '\0') return Usage();
  SC_HANDLE manager = OpenSCManager(nullptr, nullptr, GENERIC_READ);
  if (manager == nullptr) {
    std::fprintf(stderr, "korvane-scm: cannot open the service control manager (error %u)\n",
                 static_cast<unsigned>(GetLastError()));
    return 1;
  }
  // Stays 1 unless both the open and the query succeed.
  int code = 1;
  SC_HANDLE service = OpenService(manager, argv[2], SERVICE_QUERY_STATUS);
  SERVICE_STATUS status;
  if (service == nullptr) {
    std::fprintf(stderr, "korvane-scm: %s is not installed\n", argv[2]);
  } else if (!QueryServiceStatus(service, &status)) {
    std::fprintf(stderr, "korvane-scm: cannot query %s (error %u)\n", argv[2],
                 static_cast<unsigned>(GetLastError()));
  } else {
    std::printf("%s\n", ServiceStateName(status.dwCurrentState));
    code = 0;
  }
  if (service != nullptr) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  // The store is opened only after the argument count check, so a bare call just prints usage.
  RegistryOpenStore(GetHomeFolder() + "/registry.db");
  std::string command = argv[1];
  if (command == "run") return Run(argc, argv);
  if (command == "status") return Status(argc, argv);
  return Usage();
}
