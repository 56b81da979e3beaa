// The port mappings that the "Setup" key can ask for at the first start: SMTP, IRC, news and
// IMAP4, each a TCP mapping on its protocol's own port that sends every client to the server
// named in "Setup". An SMTP mapping with an internal mail server sends the clients to that
// server, and only the internal server's own connections out to the Internet's SMTP server.
#pragma once

class CServiceManager;

// Adds to the manager (replacing a service of the same name) each mapping whose server value
// in "Setup" is not empty.
void InstallSetupMappings(CServiceManager& services);
