// The datagram sockets that the streaming proxies' sessions open beside their control
// connection: owned by the session's thread, bound to port 0 on the session's outgoing
// interface (its sends then use MSG_DONTROUTE) or, without one, on every address, with read
// notifications on.
#pragma once

class CSession;
class R4Socket;

// Opens socket as above (on every address whatever the session's interface when
// onOutgoingInterface is false: a socket that also talks to the client); throws the socket's
// exception.
void OpenSessionDatagramSocket(CSession& session, R4Socket& socket,
                               bool onOutgoingInterface = true);
