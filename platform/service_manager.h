// The manager of one running service: it launches the service's program, owns the service's
// control channel, keeps the status the program reports, hands controls to the program's
// dispatcher and ends when the service has stopped or its program has exited. Only the
// service-control files of platform/ use this; RunServiceInForeground (service_control.h) runs
// one in the calling process.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace scm {

// Starts a manager process for the service, detached from this process and from any terminal
// (its own session, standard handles on /dev/null, current directory the home), and waits until
// the program's dispatcher has connected to it. ERROR_SUCCESS or the Win32 error (see
// StartService). An image path that is not absolute is taken relative to the home.
DWORD StartDetached(const std::string& home, const std::string& serviceName,
                    const std::string& imagePath);

}  // namespace scm
