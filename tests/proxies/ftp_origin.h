// An FTP server for tests on 127.0.0.1 at a free port, serving a folder: pyftpdlib with one
// writable login (alice, s3cret), whose passive replies name an address that is not the
// server's (a client of it must not use that address), or vsftpd run as the test's own user
// with anonymous logins that may upload (it does not change its root, so paths below it are
// named whole; a banner given makes its greeting a reply of several lines). Needs
// www_test_support.h first.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace www_test {

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "s3cret";

enum class OriginKind { kPyftpdlib, kVsftpd };

class FTPOrigin : public OriginProcess {
 public:
  FTPOrigin(OriginKind kind, const std::string& folder, const std::string& home,
            const std::string& banner = "") {
    port_ = FreeLoopbackPort();
    if (kind == OriginKind::kPyftpdlib)
      StartPyftpdlib(folder, home);
    else
      StartVsftpd(folder, home, banner);
  }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  void StartPyftpdlib(const std::string& folder, const std::string& home) {
    user_ = kUser;
    password_ = kPassword;
    // The system's python3, which has the Debian module, not another one earlier on PATH.
    Start({"env", "/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
           std::to_string(port_), "-d", folder, "-w", "-u", kUser, "-P", kPassword, "-n",
           "10.254.254.254"},
          home, "starting FTP server");
  }
  void StartVsftpd(const std::string& folder, const std::string& home, const std::string& banner) {
    user_ = "anonymous";
    password_ = "guest";
    const std::string empty = home + "/vsftpd-empty";
    ::mkdir(empty.c_str(), 0755);
    const std::string config = home + "/vsftpd.conf";
    std::ofstream(config) << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port_
                          << "\nbackground=NO\nrun_as_launching_user=YES\nanonymous_enable=YES\n"
                             "local_enable=NO\nanon_root="
                          << folder
                          << "\nwrite_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
                             "anon_other_write_enable=YES\nno_anon_password=YES\n"
                             "seccomp_sandbox=NO\nsecure_chroot_dir="
                          << empty
                          << "\nconnect_from_port_20=NO\nxferlog_enable=NO\n"
                             "vsftpd_log_file=" << home << "/vsftpd.log\n";
    if (!banner.empty()) {
      std::ofstream(home + "/vsftpd-banner") << banner;
      std::ofstream(config, std::ios::app) << "banner_file=" << home << "/vsftpd-banner\n";
    }
    if (FindProgram("vsftpd").empty()) {
      problem_ = "vsftpd is not installed";
      return;
    }
    child_ = StartTool({"vsftpd", config}, home);
    const bool listening = WaitForLoopbackListener(port_, 5000);
    if (child_.pid < 0 || !listening) problem_ = "vsftpd did not start";
  }

  std::string user_;
  std::string password_;
};

}  // namespace www_test
